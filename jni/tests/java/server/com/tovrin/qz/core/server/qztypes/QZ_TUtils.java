package com.tovrin.qz.core.server.qztypes;

/** Stand-in for the Java server's utility class and its native methods. */
public final class QZ_TUtils {
    static {
        System.loadLibrary("qztypes");
    }

    private QZ_TUtils() {}

    public static native int nProcessID();

    public static native void nRaise(String windowTitle);

    public static native String nBuildNumber();

    public static native String nProductTreeName();

    public static native String nCopyFile(String source, String target, boolean exclusive);

    public static native boolean nSetFileAttribute(String path, short attribute, boolean value);

    public static native int nCreateDirectoryEx(String path, String templatePath);

    public static native int nApplyAttributes(String target, String source);
}
