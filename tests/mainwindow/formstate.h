// The state of the window's form as a user sees it, to show that something left it alone.
#pragma once

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace windowtest {

// Every input of the form (texts, numbers, choices, switches, what is enabled), the pages and
// the current page; not the read-only fields, where the status polls show what they measure.
inline QMap<QString, QVariant> formState(MainWindow &w)
{
    QMap<QString, QVariant> state;
    for (QWidget *widget : w.findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")))
            continue;
        QVariant value;
        if (auto *e = qobject_cast<QLineEdit *>(widget)) {
            if (e->isReadOnly())
                continue;
            value = e->text();
        } else if (auto *s = qobject_cast<QAbstractSpinBox *>(widget)) {
            if (s->isReadOnly())
                continue;
            value = s->text();
        } else if (auto *c = qobject_cast<QComboBox *>(widget))
            value = c->currentIndex();
        else if (auto *b = qobject_cast<QAbstractButton *>(widget); b && b->isCheckable())
            value = b->isChecked();
        else
            continue;
        state.insert(name, QVariantList{value, widget->isEnabled()});
    }
    auto *tabs = w.form()->tabWidget;
    for (int i = 0; i < tabs->count(); ++i)
        state.insert(QStringLiteral("tab %1").arg(i), tabs->isTabEnabled(i));
    state.insert(QStringLiteral("current tab"), tabs->currentIndex());
    return state;
}

// The entries of `after` that differ from `before` (or are gone), for a failure message.
inline QString changes(const QMap<QString, QVariant> &before, const QMap<QString, QVariant> &after)
{
    QStringList out;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (before.value(it.key()) != it.value())
            out << it.key();
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (!after.contains(it.key()))
            out << it.key();
    return out.join(QLatin1String(", "));
}

} // namespace windowtest
