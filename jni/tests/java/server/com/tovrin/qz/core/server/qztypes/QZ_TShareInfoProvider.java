package com.tovrin.qz.core.server.qztypes;

import java.util.List;

/** Stand-in for the Java server's share information class and its native method. */
public final class QZ_TShareInfoProvider {
    static {
        System.loadLibrary("qztypes");
    }

    private QZ_TShareInfoProvider() {}

    public static native int nFillInfoShares(List<Object> shares);
}
