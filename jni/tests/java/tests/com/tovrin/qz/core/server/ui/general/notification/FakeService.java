package com.tovrin.qz.core.server.ui.general.notification;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** The fake notification service of jni/tests, run as a child on the test's session bus. */
final class FakeService implements AutoCloseable {
    private static final long WAIT_SECONDS = 10;

    private final Process process;
    private final PrintWriter commands;
    private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();

    private FakeService(Process process) {
        this.process = process;
        this.commands = new PrintWriter(process.getOutputStream(), true, StandardCharsets.UTF_8);
        Thread reader = new Thread(this::readLines, "fake-service-output");
        reader.setDaemon(true);
        reader.start();
    }

    static FakeService start(String program) throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder(program);
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        FakeService service = new FakeService(builder.start());
        String first = service.next();
        if (!"ready".equals(first)) {
            throw new IOException("fake notification service did not start: " + first);
        }
        return service;
    }

    private void readLines() {
        try (BufferedReader reader = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = reader.readLine()) != null;) {
                lines.add(line);
            }
        } catch (IOException ignored) {
            // The service has ended; next() reports the missing line.
        }
    }

    /** The next line the service wrote, split at its tabs; "timeout" when none came. */
    String next() throws InterruptedException {
        String line = lines.poll(WAIT_SECONDS, TimeUnit.SECONDS);
        return line == null ? "timeout" : line;
    }

    String[] nextFields() throws InterruptedException {
        return next().split("\t", -1);
    }

    void send(String command) {
        commands.println(command);
    }

    /** Waits until the service has dealt with every earlier command and call; returns the lines it wrote meanwhile. */
    String sync() throws InterruptedException {
        send("sync");
        StringBuilder between = new StringBuilder();
        for (String line = next(); !line.equals("synced"); line = next()) {
            if (line.equals("timeout")) {
                return between.append("timeout").toString();
            }
            between.append(line).append('\n');
        }
        return between.toString();
    }

    @Override
    public void close() {
        commands.close();
        try {
            if (process.waitFor(WAIT_SECONDS, TimeUnit.SECONDS)) {
                return;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        process.destroyForcibly();
    }
}
