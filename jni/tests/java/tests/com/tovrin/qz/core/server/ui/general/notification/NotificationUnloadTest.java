package com.tovrin.qz.core.server.ui.general.notification;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import jnitest.Expect;

/**
 * The library unloaded with the class loader of the notification class, and loaded again.
 * Argument: the folder of the stand-in server classes, which is not on this program's class
 * path, so that a loader of its own can be collected.
 */
public final class NotificationUnloadTest {
    private static final String CENTER =
            "com.tovrin.qz.core.server.ui.general.notification.QZ_TNotificationCenter";
    private static final String BUS_THREAD = "qznotify";

    private NotificationUnloadTest() {}

    public static void main(String[] args) throws Exception {
        Expect expect = new Expect();
        URL server = Path.of(args[0]).toUri().toURL();
        for (int round = 1; round <= 2; round++) {
            WeakReference<ClassLoader> loader = loadAndPost(server, expect, round);
            expect.that("round " + round + ": the bus thread runs while loaded", busThreadRuns());
            expect.that("round " + round + ": the class loader is collected",
                    waitFor(() -> loader.get() == null));
            expect.that("round " + round + ": unloading ends the bus thread",
                    waitFor(() -> !busThreadRuns()));
        }
        System.err.print("");
        expect.that("System.err still works after unloading", !System.err.checkError());
        try (FileOutputStream err = new FileOutputStream(FileDescriptor.err)) {
            err.write("standard error is still open\n".getBytes(StandardCharsets.UTF_8));
            expect.that("the process's standard error is still open", true);
        } catch (IOException e) {
            expect.that("the process's standard error is still open: " + e, false);
        }
        System.exit(expect.finish());
    }

    // Loads the class in a loader of its own and posts once (no service: false); nothing of the
    // loader stays reachable afterwards.
    private static WeakReference<ClassLoader> loadAndPost(URL server, Expect expect, int round)
            throws Exception {
        URLClassLoader loader =
                new URLClassLoader(new URL[] {server}, ClassLoader.getPlatformClassLoader());
        Class<?> center = Class.forName(CENTER, true, loader);
        Object posted = center.getMethod("sendNotification", String.class, String.class,
                String.class, String.class, String.class).invoke(null, "t", "i", "x", "y", "z");
        expect.equal("round " + round + ": posting without a service", Boolean.FALSE, posted);
        loader.close();
        return new WeakReference<>(loader);
    }

    private static boolean busThreadRuns() throws IOException {
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            return tasks.anyMatch(task -> {
                try {
                    return Files.readString(task.resolve("comm")).strip().equals(BUS_THREAD);
                } catch (IOException gone) {
                    return false;
                }
            });
        }
    }

    private interface Condition {
        boolean holds() throws Exception;
    }

    private static boolean waitFor(Condition condition) throws Exception {
        for (int i = 0; i < 200; i++) {
            if (condition.holds()) {
                return true;
            }
            System.gc();
            Thread.sleep(50);
        }
        return false;
    }
}
