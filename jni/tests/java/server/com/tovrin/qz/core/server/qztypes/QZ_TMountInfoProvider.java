package com.tovrin.qz.core.server.qztypes;

import java.util.List;

/** Stand-in for the Java server's mount information class and its native methods. */
public final class QZ_TMountInfoProvider {
    static {
        System.loadLibrary("qztypes");
    }

    private QZ_TMountInfoProvider() {}

    public static native int nGetUid();

    public static native void nFillInfoMounted(List<Object> mounts);

    public static native String nMntP2Url(String mountPath);
}
