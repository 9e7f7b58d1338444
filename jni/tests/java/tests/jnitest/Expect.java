package jnitest;

import java.util.Objects;

/** The checks of one test program: failures are printed as they happen, the count at the end. */
public final class Expect {
    private int passed;
    private int failed;

    public void that(String what, boolean ok) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what);
        }
    }

    public void equal(String what, Object expected, Object actual) {
        if (Objects.deepEquals(expected, actual)) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what + ": expected <" + expected + "> but was <"
                    + actual + ">");
        }
    }

    /** Prints the closing count and gives the program's exit status. */
    public int finish() {
        System.out.println(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
