package com.tovrin.qz.core.server.qztypes;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserDefinedFileAttributeView;
import java.util.ArrayList;
import java.util.List;
import jnitest.Expect;

/** libqztypes in a real VM: every native method of the four classes, on files of a temporary folder. */
public final class QZTypesTest {
    private static final short READ_ONLY = 5;
    private static final Expect expect = new Expect();
    private static Path root;

    private QZTypesTest() {}

    public static void main(String[] args) throws Exception {
        root = Files.createTempDirectory("qztypes-test");
        try {
            fixedAnswers();
            copyFile();
            copyFileMetadata();
            setFileAttribute();
            createDirectoryEx();
            applyAttributes();
            fillInfoMounted();
            mountPointUrl();
        } finally {
            deleteTree(root);
        }
        System.exit(expect.finish());
    }

    // ---- helpers ---------------------------------------------------------------------------

    private static Path write(String name, String text) throws IOException {
        Path file = root.resolve(name);
        Files.writeString(file, text);
        return file;
    }

    private static int modeOf(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS) & 0777;
    }

    private static void chmod(Path path, int mode) throws IOException {
        StringBuilder text = new StringBuilder();
        String letters = "rwxrwxrwx";
        for (int bit = 0; bit < 9; bit++) {
            text.append((mode & (0400 >> bit)) != 0 ? letters.charAt(bit) : '-');
        }
        Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(text.toString()));
    }

    private static int umask() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("Umask:")) {
                return Integer.parseInt(line.substring(6).strip(), 8);
            }
        }
        throw new IOException("no Umask line in /proc/self/status");
    }

    private static String run(String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return process.waitFor() == 0 ? output : null;
    }

    private static void deleteTree(Path path) throws IOException {
        if (Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS)) {
            try (var children = Files.list(path)) {
                for (Path child : (Iterable<Path>) children::iterator) {
                    deleteTree(child);
                }
            }
        }
        Files.deleteIfExists(path);
    }

    // ---- the methods -----------------------------------------------------------------------

    private static void fixedAnswers() {
        List<Object> shares = new ArrayList<>(List.of("kept"));
        QZ_TURL.GetShares(shares);
        expect.equal("GetShares adds nothing", List.of("kept"), shares);
        expect.equal("GetRegistryEntries", null, QZ_TURL.GetRegistryEntries("HKLM"));
        expect.equal("GetUNC", null, QZ_TURL.GetUNC("/mnt"));
        QZ_TUtils.nRaise("window");
        expect.equal("nFillInfoShares answers 0", 0, QZ_TShareInfoProvider.nFillInfoShares(shares));
        expect.equal("nFillInfoShares adds nothing", List.of("kept"), shares);
        expect.equal("nFillInfoShares without a list", 0, QZ_TShareInfoProvider.nFillInfoShares(null));
        expect.equal("nProcessID", ProcessHandle.current().pid(), (long) QZ_TUtils.nProcessID());
        for (int i = 0; i < 2; i++) {
            expect.equal("nProductTreeName", "QZ_PROG_KORVENDALE_V260", QZ_TUtils.nProductTreeName());
        }
        String build = QZ_TUtils.nBuildNumber();
        expect.that("nBuildNumber is the number, \";\" and the compiler's date: " + build,
                build.matches("144;(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\\d \\d{4}"));
    }

    private static void fixedUid() throws IOException {
        Path file = write("owned", "");
        expect.equal("nGetUid is the process's user", Files.getAttribute(file, "unix:uid"),
                QZ_TMountInfoProvider.nGetUid());
    }

    private record CopyCase(String name, boolean targetExists, boolean exclusive, boolean sourceExists,
            String expected, String targetAfter) {}

    private static void copyFile() throws IOException {
        fixedUid();
        CopyCase[] cases = {
            new CopyCase("fresh target", false, false, true, null, "new"),
            new CopyCase("fresh target, exclusive", false, true, true, null, "new"),
            new CopyCase("existing target replaced, longer old text gone", true, false, true, null, "new"),
            new CopyCase("existing target, exclusive", true, true, true, "errno:17", "old text, longer"),
            new CopyCase("missing source", false, false, false, "errno:2", null),
            new CopyCase("missing source, existing target", true, false, false, "errno:2",
                    "old text, longer"),
        };
        for (int i = 0; i < cases.length; i++) {
            CopyCase c = cases[i];
            Path source = root.resolve("copy-source-" + i);
            Path target = root.resolve("copy-target-" + i);
            if (c.sourceExists()) {
                Files.writeString(source, "new");
            }
            if (c.targetExists()) {
                Files.writeString(target, "old text, longer");
            }
            expect.equal("nCopyFile " + c.name(), c.expected(),
                    QZ_TUtils.nCopyFile(source.toString(), target.toString(), c.exclusive()));
            String after = Files.exists(target) ? Files.readString(target) : null;
            expect.equal("nCopyFile " + c.name() + ": target", c.targetAfter(), after);
        }

        Path same = write("copy-same", "keep me");
        expect.equal("nCopyFile onto itself is refused", "errno:22",
                QZ_TUtils.nCopyFile(same.toString(), same.toString(), false));
        expect.equal("nCopyFile onto itself keeps the data", "keep me", Files.readString(same));
        Path link = root.resolve("copy-same-link");
        Files.createLink(link, same);
        expect.equal("nCopyFile onto a hard link of itself is refused", "errno:22",
                QZ_TUtils.nCopyFile(same.toString(), link.toString(), false));
        expect.equal("and keeps the data", "keep me", Files.readString(same));

        expect.equal("nCopyFile of a folder", "errno:21",
                QZ_TUtils.nCopyFile(root.toString(), root.resolve("copy-of-folder").toString(), false));
        expect.that("leaves no target", !Files.exists(root.resolve("copy-of-folder")));
        expect.equal("nCopyFile without a source", "errno:22",
                QZ_TUtils.nCopyFile(null, root.resolve("copy-null").toString(), false));

        Path wide = write("source \uD83D\uDE00 é", "wide");
        Path wideTarget = root.resolve("копия \uD83D\uDE00");
        expect.equal("nCopyFile with names beyond the basic plane", null,
                QZ_TUtils.nCopyFile(wide.toString(), wideTarget.toString(), true));
        expect.that("the target has the very name asked for", Files.exists(wideTarget));
    }

    private static void copyFileMetadata() throws IOException, InterruptedException {
        Path source = write("meta-source", "x".repeat(200_000));
        chmod(source, 0640);
        FileTime modified = FileTime.fromMillis(978_307_200_000L);
        Files.setLastModifiedTime(source, modified);
        UserDefinedFileAttributeView sourceAttributes =
                Files.getFileAttributeView(source, UserDefinedFileAttributeView.class);
        boolean userAttributes = true;
        try {
            sourceAttributes.write("corvane.tag", StandardCharsets.UTF_8.encode("blue"));
        } catch (IOException unsupported) {
            userAttributes = false;
        }
        boolean acl = run("setfacl", "-m", "u:65534:r", source.toString()) != null;

        Path target = root.resolve("meta-target");
        expect.equal("nCopyFile with metadata", null,
                QZ_TUtils.nCopyFile(source.toString(), target.toString(), true));
        expect.equal("contents", Files.readString(source), Files.readString(target));
        expect.equal("mode", modeOf(source), modeOf(target));
        expect.equal("modification time", modified, Files.getLastModifiedTime(target));
        expect.equal("owner", Files.getAttribute(source, "unix:uid"), Files.getAttribute(target, "unix:uid"));
        expect.equal("group", Files.getAttribute(source, "unix:gid"), Files.getAttribute(target, "unix:gid"));
        if (userAttributes) {
            UserDefinedFileAttributeView targetAttributes =
                    Files.getFileAttributeView(target, UserDefinedFileAttributeView.class);
            ByteBuffer value = ByteBuffer.allocate(16);
            targetAttributes.read("corvane.tag", value);
            value.flip();
            expect.equal("extended attribute", "blue", StandardCharsets.UTF_8.decode(value).toString());
        } else {
            System.out.println("skipped: the temporary folder takes no user attributes");
        }
        if (acl) {
            String sourceAcl = run("getfacl", "--omit-header", "--numeric", source.toString());
            String targetAcl = run("getfacl", "--omit-header", "--numeric", target.toString());
            expect.that("the source has the ACL entry", sourceAcl != null && sourceAcl.contains("user:65534:r--"));
            expect.equal("access control list", sourceAcl, targetAcl);
        } else {
            System.out.println("skipped: no setfacl, or the temporary folder takes no ACL");
        }
    }

    private static void setFileAttribute() throws IOException {
        Path file = write("attribute", "");
        chmod(file, 0644);
        record Step(String what, short attribute, boolean value, boolean result, int modeAfter) {}
        Step[] steps = {
            new Step("read-only", READ_ONLY, true, true, 0444),
            new Step("read-only again", READ_ONLY, true, false, 0444),
            // Writable for the owner only, not for everyone.
            new Step("writable", READ_ONLY, false, true, 0644),
            new Step("writable again", READ_ONLY, false, false, 0644),
            new Step("attribute 6", (short) 6, true, false, 0644),
            new Step("another attribute", (short) 3, true, false, 0644),
        };
        for (Step step : steps) {
            expect.equal("nSetFileAttribute " + step.what(), step.result(),
                    QZ_TUtils.nSetFileAttribute(file.toString(), step.attribute(), step.value()));
            expect.equal("nSetFileAttribute " + step.what() + ": mode", step.modeAfter(), modeOf(file));
        }
        chmod(file, 0400);
        expect.that("writable from 0400", QZ_TUtils.nSetFileAttribute(file.toString(), READ_ONLY, false));
        expect.equal("gives the owner write only", 0600, modeOf(file));
        expect.that("missing file", !QZ_TUtils.nSetFileAttribute(root.resolve("none").toString(), READ_ONLY, true));
        expect.that("null path", !QZ_TUtils.nSetFileAttribute(null, READ_ONLY, true));
    }

    private static void createDirectoryEx() throws IOException {
        int mask = umask();
        Path template = root.resolve("template");
        Files.createDirectory(template);
        chmod(template, 0750);
        Path made = root.resolve("made");
        expect.equal("nCreateDirectoryEx from a template", 0,
                QZ_TUtils.nCreateDirectoryEx(made.toString(), template.toString()));
        expect.equal("with the template's mode", 0750 & ~mask, modeOf(made));
        Path plain = root.resolve("plain");
        expect.equal("nCreateDirectoryEx with a missing template", -2,
                QZ_TUtils.nCreateDirectoryEx(plain.toString(), root.resolve("none").toString()));
        expect.equal("with 0777 less the mask", 0777 & ~mask, modeOf(plain));
        expect.equal("nCreateDirectoryEx of an existing path", -3,
                QZ_TUtils.nCreateDirectoryEx(made.toString(), template.toString()));
        expect.equal("nCreateDirectoryEx without a path", -3, QZ_TUtils.nCreateDirectoryEx(null, null));
    }

    private static void applyAttributes() throws IOException {
        Path target = write("apply-target", "");
        chmod(target, 0644);
        expect.equal("nApplyAttributes with a missing source", -16,
                QZ_TUtils.nApplyAttributes(target.toString(), root.resolve("none").toString()));
        expect.equal("leaves the target alone", 0644, modeOf(target));
        Path source = write("apply-source", "");
        chmod(source, 0600);
        expect.equal("nApplyAttributes", -15, QZ_TUtils.nApplyAttributes(target.toString(), source.toString()));
        expect.equal("gives the source's mode", 0600, modeOf(target));
        expect.equal("nApplyAttributes onto a missing target", 0,
                QZ_TUtils.nApplyAttributes(root.resolve("none").toString(), source.toString()));
    }

    // ---- mounts ----------------------------------------------------------------------------

    private record Mount(String source, String mountPoint, String type) {}

    private static String decode(String field) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < field.length(); i++) {
            if (field.charAt(i) == '\\' && i + 3 < field.length() + 0 && field.substring(i + 1, i + 4).matches("[0-7]{3}")) {
                out.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                out.append(field.charAt(i));
            }
        }
        return out.toString();
    }

    private static List<Mount> mountTable() throws IOException {
        List<Mount> mounts = new ArrayList<>();
        for (String line : Files.readAllLines(Path.of("/proc/self/mountinfo"), StandardCharsets.ISO_8859_1)) {
            String[] fields = line.split(" ");
            int separator = List.of(fields).indexOf("-");
            mounts.add(new Mount(decode(fields[separator + 2]), decode(fields[4]), decode(fields[separator + 1])));
        }
        return mounts;
    }

    private static void fillInfoMounted() throws IOException {
        List<Mount> mounts = mountTable();
        List<Object> list = new ArrayList<>(List.of("kept"));
        QZ_TMountInfoProvider.nFillInfoMounted(list);
        expect.equal("nFillInfoMounted grows the list by 4 per mount", 1 + 4 * mounts.size(), list.size());
        expect.equal("and keeps what was there", "kept", list.get(0));
        for (int i = 0; i < mounts.size() && 4 * i + 4 < list.size(); i++) {
            Mount mount = mounts.get(i);
            String where = "mount " + i + " (" + mount.mountPoint() + ")";
            // The table holds bytes; the list holds text, so plain ASCII is compared as is.
            expect.equal(where + ": source", mount.source(), list.get(4 * i + 1));
            expect.equal(where + ": mount point", mount.mountPoint(), list.get(4 * i + 2));
            expect.equal(where + ": type", mount.type(), list.get(4 * i + 3));
            Object owner = list.get(4 * i + 4);
            expect.that(where + ": owner is a long[1]", owner instanceof long[] a && a.length == 1);
            if (mount.mountPoint().equals("/") && owner instanceof long[] a) {
                expect.equal("the root's owner",
                        ((Integer) Files.getAttribute(Path.of("/"), "unix:uid")).longValue(), a[0]);
            }
        }
        QZ_TMountInfoProvider.nFillInfoMounted(null);
        expect.that("nFillInfoMounted without a list", true);
    }

    private static void mountPointUrl() throws IOException {
        Path real = root.toRealPath();
        String holder = "/";
        for (Mount mount : mountTable()) {
            String point = mount.mountPoint();
            boolean holds = point.equals("/") || real.toString().equals(point)
                    || real.toString().startsWith(point + "/");
            if (holds && point.length() > holder.length()) {
                holder = point;
            }
        }
        String expected = "file://" + holder + (holder.endsWith("/") ? "" : "/");
        expect.equal("nMntP2Url of the temporary folder", expected, QZ_TMountInfoProvider.nMntP2Url(real.toString()));
        expect.equal("nMntP2Url of the root", "file:///", QZ_TMountInfoProvider.nMntP2Url("/"));
        expect.equal("nMntP2Url of /proc/self", "file:///proc/", QZ_TMountInfoProvider.nMntP2Url("/proc/self"));
        expect.equal("nMntP2Url of a missing path", null,
                QZ_TMountInfoProvider.nMntP2Url(root.resolve("none").toString()));
        expect.equal("nMntP2Url without a path", null, QZ_TMountInfoProvider.nMntP2Url(null));
    }
}
