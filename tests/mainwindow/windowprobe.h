// Looks at the window's form in the tests of the window.
#pragma once

#include "mainwindow.h"
#include "ui_mainwindow.h"

// The measurement pages are enabled: the system has come up.
inline bool pagesEnabled(MainWindow &w)
{
    auto *tabs = w.form()->tabWidget;
    for (int tab : {2, 3, 4, 6, 7})
        if (!tabs->isTabEnabled(tab))
            return false;
    return true;
}
