package com.tovrin.qz.core.server.ui.general.notification;

/**
 * Stand-in for the Java server's notification class: the two native methods and the callback
 * that the library calls on a click. A test installs a listener to see the clicks.
 */
public final class QZ_TNotificationCenter {
    static {
        System.loadLibrary("qznotifications");
    }

    /** What a test hears of the clicks. */
    public interface Listener {
        void activated(String type, String identifier);
    }

    private static volatile Listener listener;

    private QZ_TNotificationCenter() {}

    public static native boolean sendNotification(String type, String identifier, String title,
            String subtitle, String informativeText);

    public static native boolean removeNotification(String type, String identifier);

    public static void setListener(Listener newListener) {
        listener = newListener;
    }

    // Private, as the library must find it whatever its access.
    private static void notificationActivated(String type, String identifier) {
        Listener current = listener;
        if (current != null) {
            current.activated(type, identifier);
        }
    }
}
