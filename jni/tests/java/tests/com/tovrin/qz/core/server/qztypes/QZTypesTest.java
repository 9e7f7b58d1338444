package com.tovrin.qz.core.server.qztypes;

import jnitest.Expect;

public final class QZTypesTest {
    private QZTypesTest() {}

    public static void main(String[] args) throws Exception {
        Expect expect = new Expect();
        expect.equal("product", "QZ_PROG_KORVENDALE_V260", QZ_TUtils.nProductTreeName());
        System.exit(expect.finish());
    }
}
