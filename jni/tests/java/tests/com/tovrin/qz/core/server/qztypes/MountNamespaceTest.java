package com.tovrin.qz.core.server.qztypes;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import jnitest.Expect;

/**
 * The mount helpers on mounts made for the test: run in a private mount namespace
 * (unshare -rm), where the test mounts file systems of its own with awkward names.
 */
public final class MountNamespaceTest {
    private static final Expect expect = new Expect();

    private MountNamespaceTest() {}

    public static void main(String[] args) throws Exception {
        Path base = Files.createTempDirectory("qztypes-mounts").toRealPath();
        Path spaced = Files.createDirectory(base.resolve("my disk é#?%"));
        Path tooLong = Files.createDirectory(base.resolve("v".repeat(250)));
        try {
            mount("qz test source", spaced);
            mount("tmpfs", tooLong);
            Files.createDirectory(spaced.resolve("inside"));
            Files.createSymbolicLink(base.resolve("link"), spaced.resolve("inside"));

            listsTheMount(spaced);
            namesTheVolume(base, spaced, tooLong);
        } finally {
            umount(spaced);
            umount(tooLong);
            Files.deleteIfExists(base.resolve("link"));
            Files.deleteIfExists(spaced);
            Files.deleteIfExists(tooLong);
            Files.deleteIfExists(base);
        }
        System.exit(expect.finish());
    }

    private static void mount(String source, Path where) throws IOException, InterruptedException {
        Process mount = new ProcessBuilder("mount", "-t", "tmpfs", source, where.toString())
                .inheritIO().start();
        if (mount.waitFor() != 0) {
            throw new IOException("cannot mount a tmpfs at " + where + " (not in a private mount namespace?)");
        }
    }

    private static void umount(Path where) throws IOException, InterruptedException {
        new ProcessBuilder("umount", where.toString()).inheritIO().start().waitFor();
    }

    private static void listsTheMount(Path spaced) throws IOException {
        List<Object> list = new ArrayList<>();
        QZ_TMountInfoProvider.nFillInfoMounted(list);
        int at = list.indexOf(spaced.toString());
        expect.that("the mount point with blanks and non-ASCII letters is listed as it is", at > 0 && at % 4 == 1);
        if (at > 0 && at + 2 < list.size()) {
            expect.equal("its source, blanks decoded", "qz test source", list.get(at - 1));
            expect.equal("its type", "tmpfs", list.get(at + 1));
            Object owner = list.get(at + 2);
            expect.that("its owner", owner instanceof long[] a && a.length == 1
                    && a[0] == ((Integer) Files.getAttribute(spaced, "unix:uid")).longValue());
        }
    }

    private static void namesTheVolume(Path base, Path spaced, Path tooLong) {
        String url = "file://" + base + "/my%20disk%20%C3%A9%23%3F%25/";
        expect.equal("nMntP2Url of the mount point", url, QZ_TMountInfoProvider.nMntP2Url(spaced.toString()));
        expect.equal("nMntP2Url of a folder in it", url,
                QZ_TMountInfoProvider.nMntP2Url(spaced.resolve("inside").toString()));
        expect.equal("nMntP2Url through a link from outside", url,
                QZ_TMountInfoProvider.nMntP2Url(base.resolve("link").toString()));
        expect.equal("nMntP2Url of a volume whose URL is longer than 254 bytes", null,
                QZ_TMountInfoProvider.nMntP2Url(tooLong.toString()));
        String holder = QZ_TMountInfoProvider.nMntP2Url(base.toString());
        expect.that("nMntP2Url of the folder around them is another volume: " + holder,
                holder != null && !holder.equals(url) && url.startsWith(holder.substring(0, holder.length() - 1)));
    }
}
