package com.tovrin.qz.core.server.qztypes;

import java.util.List;

/** Stand-in for the Java server's URL class: its native methods serve other systems. */
public final class QZ_TURL {
    static {
        System.loadLibrary("qztypes");
    }

    private QZ_TURL() {}

    public static native void GetShares(List<Object> shares);

    public static native Object GetRegistryEntries(String key);

    public static native Object GetUNC(String path);
}
