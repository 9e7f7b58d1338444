package com.tovrin.qz.core.server.ui.general.notification;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import jnitest.Expect;

/**
 * The library in a class loader of its own, as an application server loads it: clicks reach
 * the class, and the library is unloaded with the loader and loaded again. Arguments: the
 * folder of the stand-in server classes, which is not on this program's class path, so that
 * the loader can be collected; the fake notification service's program.
 */
public final class NotificationUnloadTest {
    private static final String CENTER =
            "com.tovrin.qz.core.server.ui.general.notification.QZ_TNotificationCenter";
    private static final String BUS_THREAD = "qznotify";

    private NotificationUnloadTest() {}

    public static void main(String[] args) throws Exception {
        Expect expect = new Expect();
        URL server = Path.of(args[0]).toUri().toURL();
        try (FakeService service = FakeService.start(args[1])) {
            for (int round = 1; round <= 2; round++) {
                WeakReference<ClassLoader> loader = loadPostAndClick(server, service, expect, round);
                expect.that("round " + round + ": the bus thread runs while loaded", busThreadRuns());
                expect.that("round " + round + ": the class loader is collected",
                        waitFor(() -> loader.get() == null));
                expect.that("round " + round + ": unloading ends the bus thread",
                        waitFor(() -> !busThreadRuns()));
                // Shown before the unload, clicked after it: nobody is told, nothing breaks.
                service.send("click " + lastShown + " default");
                service.sync();
            }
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

    private static String lastShown;

    // Loads the class in a loader of its own, which the system class loader of a thread that
    // the library attaches does not reach: a click is only reported when the library found the
    // class on a Java thread. Nothing of the loader stays reachable afterwards.
    private static WeakReference<ClassLoader> loadPostAndClick(URL server, FakeService service,
            Expect expect, int round) throws Exception {
        URLClassLoader loader =
                new URLClassLoader(new URL[] {server}, ClassLoader.getPlatformClassLoader());
        Class<?> center = Class.forName(CENTER, true, loader);
        Class<?> listener = Class.forName(CENTER + "$Listener", true, loader);
        BlockingQueue<String> clicks = new LinkedBlockingQueue<>();
        InvocationHandler record = (proxy, method, arguments) -> {
            if (method.getName().equals("activated")) {
                clicks.add(arguments[0] + "/" + arguments[1]);
            }
            return null;
        };
        Method setListener = center.getMethod("setListener", listener);
        setListener.invoke(null, Proxy.newProxyInstance(loader, new Class<?>[] {listener}, record));
        Method send = center.getMethod("sendNotification", String.class, String.class,
                String.class, String.class, String.class);
        for (String identifier : List.of("clicked", "left")) {
            expect.equal("round " + round + ": posting " + identifier, Boolean.TRUE,
                    send.invoke(null, "round" + round, identifier, "x", "y", "z"));
            lastShown = service.nextFields()[1];
            if (identifier.equals("clicked")) {
                service.send("click " + lastShown + " default");
            }
        }
        expect.equal("round " + round + ": the click reaches a class of another loader",
                "round" + round + "/clicked", clicks.poll(10, TimeUnit.SECONDS));
        setListener.invoke(null, (Object) null);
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
