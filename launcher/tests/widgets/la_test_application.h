// The Qt application of a widget test: one per test, gone before the next, so Qt's own clean-up
// runs in order. Without a display the widgets render offscreen.
#pragma once

#include <QApplication>

#include <cstdlib>
#include <memory>

namespace la_test {

inline std::unique_ptr<QApplication> MakeApplication() {
    if (std::getenv("DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static int argc = 1;
    static char name[] = "launcher_widget_test";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

}  // namespace la_test
