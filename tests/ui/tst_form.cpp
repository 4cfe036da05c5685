// The main-window form as the controller meets it: every named object with its class, the
// ranges, flags and texts that matter, the tabs and their icons, the actions and the menu, the
// states setupUi leaves, and the handlers connected by object name.
#include "formprobe.h"
#include "logcapture.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaMethod>
#include <QSet>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QTranslator>
#include <QXmlStreamReader>

namespace {

// Object names and classes, page by page, as the controller reaches them.
const char *const kInventory[] = {
    // frame
    "QWidget centralWidget",
    "QVBoxLayout verticalLayout_20",
    "QTabWidget tabWidget",
    "QMenuBar menuBar",
    "QMenu menuFile",
    "QButtonGroup group_TimersBoxes",
    // menu and live view
    "QWidget tabMenu",
    "QHBoxLayout horizontalLayout",
    "QWidget sizeChecker",
    "QWidget tabLive",
    "QVBoxLayout verticalLayout_21",
    "IntensityBar liveview",
    // photon counting
    "QWidget tabCount",
    "QHBoxLayout horizontalLayout_3",
    "QVBoxLayout verticalLayout",
    "QGroupBox group_Counters",
    "QVBoxLayout verticalLayout_3",
    "QLabel label_CountersDummy",
    "QScrollArea scroll_Counters",
    "QWidget scroll_CountersWidgets",
    "QVBoxLayout verticalLayout_22",
    "QVBoxLayout verticalLayout_19",
    "QRadioButton box_CountersClassical",
    "QRadioButton box_CountersScanning",
    "QLabel label_CountersIntegrationTime",
    "QDoubleSpinBox set_CountersIntegrationTimeClassical",
    "QDoubleSpinBox set_CountersIntegrationTimeScanning",
    "QLabel label_CountersFrames",
    "QSpinBox set_CountersFrames",
    "QWidget group_CountersGating",
    "QVBoxLayout verticalLayout_23",
    "QLabel label_CountersGateSteps",
    "QSpinBox set_CountersGatedSteps",
    "QLabel label_CountersGateStepSize",
    "QDoubleSpinBox set_CountersGatedStepSize",
    "QWidget group_CountersScanning",
    "QVBoxLayout verticalLayout_6",
    "QLabel label_CountersArrayElements",
    "QHBoxLayout horizontalLayout_5",
    "QLabel label_CountersXelements",
    "QSpinBox set_CountersXelements",
    "QHBoxLayout horizontalLayout_6",
    "QLabel label_CountersYelements",
    "QSpinBox set_CountersYelements",
    "QCheckBox box_CountersExtDwell",
    "QCheckBox box_CountersExtFrame",
    "QCheckBox box_CountersLive",
    "QCheckBox box_CountersImage",
    "QCheckBox box_CountersRaw",
    "QCheckBox box_CountersSave",
    "QHBoxLayout horizontalLayout_7",
    "QPushButton start_Counters",
    "IntensityBar liveview_Counters",
    "QSplitter splitter_Counters",
    "QWidget data_Counters",
    "QVBoxLayout verticalLayout_15",
    "QListView listField_Counters",
    "QHBoxLayout horizontalLayout_28",
    "QLabel label_CountersLiveCounts",
    "QWidget group_CountersImage",
    "QVBoxLayout verticalLayout_17",
    "QPushButton image_CountersText",
    "QHBoxLayout horizontalLayout_23",
    "QPushButton image_CountersPlay",
    "QSlider image_CountersSlider",
    "QLabel image_CountersFrame",
    "QLabel image_Counters",
    "QWidget group_CountersCurves",
    "QVBoxLayout verticalLayout_25",
    "QCustomPlot curves_Counters",
    // spectral view
    "QWidget tabSpectrum",
    "QHBoxLayout horizontalLayout_31",
    "QVBoxLayout verticalLayout1",
    "QGroupBox group_Spectrum",
    "QVBoxLayout verticalLayout_31",
    "QLabel label_SpectrumDummy",
    "QScrollArea scroll_Spectrum",
    "QWidget scroll_SpectrumWidgets",
    "QVBoxLayout verticalLayout_221",
    "QVBoxLayout verticalLayout_191",
    "QRadioButton box_SpectrumLive",
    "QRadioButton box_SpectrumMeas",
    "QLabel label_SpectrumIntegrationTime",
    "QDoubleSpinBox set_SpectrumIntegrationTime",
    "QLabel label_SpectrumFrames",
    "QSpinBox set_SpectrumFrames",
    "QLabel label_SpectrumWavelengths",
    "QHBoxLayout horizontalLayout_35",
    "QSpinBox set_SpectrumWavelengthMin",
    "QSpinBox set_SpectrumWavelengthMax",
    "QCheckBox box_SpectrumSave",
    "QHBoxLayout horizontalLayout_71",
    "QPushButton start_Spectrum",
    "IntensityBar liveview_Spectrum",
    "QSplitter splitter_Spectrum",
    "QWidget data_Spectrum",
    "QVBoxLayout verticalLayout_151",
    "QCustomPlot plot_Spectrum",
    "QHBoxLayout horizontalLayout_281",
    "QLabel label_SpectrumLiveCounts",
    "QWidget group_SpectrumImage",
    "QVBoxLayout verticalLayout_171",
    "QPushButton image_SpectrumText",
    "QHBoxLayout horizontalLayout_231",
    "QPushButton image_SpectrumPlay",
    "QLabel image_SpectrumFrame",
    "QHBoxLayout horizontalLayout_36",
    "QSlider image_SpectrumSlider",
    "QLabel image_Spectrum",
    // timestamping
    "QWidget tabTime",
    "QHBoxLayout horizontalLayout_2",
    "QVBoxLayout verticalLayout_14",
    "QGroupBox group_Timers",
    "QVBoxLayout verticalLayout_5",
    "QLabel label_TimersDummy",
    "QScrollArea scroll_Timers",
    "QWidget scroll_TimersWidgets",
    "QVBoxLayout verticalLayout_24",
    "QLabel label_TimersIntegrationTime",
    "QDoubleSpinBox set_TimersIntegrationTime",
    "QWidget group_TimersTDC",
    "QVBoxLayout verticalLayout_4",
    "QLabel label_TimersTDCmode",
    "QComboBox set_TimersTDCmode",
    "QRadioButton box_TimersHist",
    "QSpinBox set_TimersHistStep",
    "QCheckBox box_TimersHistSplit",
    "QRadioButton box_TimersImage",
    "QWidget group_TimersArray",
    "QVBoxLayout verticalLayout_8",
    "QLabel label_TimersArrayElements",
    "QHBoxLayout horizontalLayout_500",
    "QLabel label_TimersXelements",
    "QSpinBox set_TimersXelements",
    "QHBoxLayout horizontalLayout_600",
    "QLabel label_TimersYelements",
    "QSpinBox set_TimersYelements",
    "QRadioButton box_TimersRaw",
    "QHBoxLayout horizontalLayout_8",
    "QPushButton start_Timers",
    "IntensityBar liveview_Timers",
    "QSplitter splitter_TimersImage",
    "QSplitter splitter_TimersHistogram",
    "QWidget data_Timers",
    "QVBoxLayout verticalLayout_152",
    "QListView listField_Timers",
    "QHBoxLayout horizontalLayout_282",
    "QLabel label_TimersLiveCounts",
    "QWidget histogram_Timers",
    "QVBoxLayout verticalLayout_153",
    "QSlider histogram_TimersSlider",
    "QCustomPlot histogram_TimersPlot",
    "QPushButton example_Timers",
    "QWidget group_TimersImage",
    "QVBoxLayout verticalLayout_18",
    "QPushButton image_TimersText",
    "QHBoxLayout horizontalLayout_24",
    "QPushButton image_TimersPlay",
    "QSlider image_TimersSlider",
    "QLabel image_TimersFrame",
    "QLabel image_Timers",
    // settings
    "QWidget tabSettings",
    "QVBoxLayout verticalLayout_2",
    "QWidget settings",
    "QHBoxLayout horizontalLayout_30",
    "QVBoxLayout verticalLayout_13",
    "QHBoxLayout horizontalLayout_22",
    "QHBoxLayout horizontalLayout_29",
    "QVBoxLayout verticalLayout_16",
    "QGroupBox group_USBstatus",
    "QHBoxLayout horizontalLayout_9",
    "QLabel status_OnOff",
    "QVBoxLayout verticalLayout_7",
    "QLabel label_OnOff",
    "QGroupBox group_TestUSB",
    "QVBoxLayout verticalLayout_9",
    "QHBoxLayout horizontalLayout_12",
    "QLabel label_TestUSBmode",
    "QComboBox set_TestUSBmode",
    "QHBoxLayout horizontalLayout_13",
    "QLabel label_TestUSBbytes",
    "QSpinBox set_TestUSBbytes",
    "QHBoxLayout horizontalLayout_14",
    "QPushButton start_TestUSB",
    "QGroupBox group_Pulse",
    "QHBoxLayout horizontalLayout_20",
    "QVBoxLayout verticalLayout_11",
    "QHBoxLayout horizontalLayout_17",
    "QLabel label_PulseSPAD",
    "QSpinBox set_PulseSPAD",
    "QHBoxLayout horizontalLayout_18",
    "QLabel label_PulseMode",
    "QComboBox set_PulseMode",
    "QHBoxLayout horizontalLayout_19",
    "QLabel label_PulseIntegrationTime",
    "QSpinBox set_PulseIntegrationTime",
    "QVBoxLayout verticalLayout_12",
    "QPushButton start_Pulse",
    "QGroupBox group_Server",
    "QHBoxLayout horizontalLayout_21",
    "QLabel status_Server",
    "QVBoxLayout verticalLayout_121",
    "QLabel label_Server",
    "QComboBox port_Server",
    "QLabel port_ServerExt",
    "QGroupBox group_Voltages",
    "QGridLayout gridLayout_5",
    "QLabel label_Vq",
    "QDoubleSpinBox set_Vq",
    "QLabel label_Vex",
    "QDoubleSpinBox set_Vex",
    "QLabel label_Vhold",
    "QDoubleSpinBox set_Vhold",
    "QLabel label_Vrecharge",
    "QDoubleSpinBox set_Vrecharge",
    "QLabel label_Vmono",
    "QDoubleSpinBox set_Vmono",
    "QLabel label_Vdrive",
    "QSpinBox set_Vdrive",
    "QGroupBox group_Temps",
    "QGridLayout gridLayout_3",
    "QLabel label_TempFPGAmaster",
    "QDoubleSpinBox get_TempFPGAmaster",
    "QLabel label_TempFPGAslave",
    "QDoubleSpinBox get_TempFPGAslave",
    "QLabel label_TempMainPCB",
    "QDoubleSpinBox get_TempMainPCB",
    "QLabel label_TempChipPCB",
    "QDoubleSpinBox get_TempChipPCB",
    "QLabel label_TempPeltier",
    "QDoubleSpinBox get_TempPeltier",
    "QLabel label_HumidityPCB",
    "QDoubleSpinBox get_HumidityPCB",
    "QLabel label_DewPoint",
    "QDoubleSpinBox get_DewPoint",
    "QLabel label_HumidityMax",
    "QDoubleSpinBox get_HumidityMax",
    "QGroupBox group_Freqs",
    "QGridLayout gridLayout_2",
    "QLabel label_LaserFreq",
    "QDoubleSpinBox get_LaserFreq",
    "QLabel label_FrameFreq",
    "QDoubleSpinBox get_FrameFreq",
    "QLabel label_LineFreq",
    "QDoubleSpinBox get_LineFreq",
    "QLabel label_DwellFreq",
    "QDoubleSpinBox get_DwellFreq",
    "QPushButton save_Debug",
    "QListView listField_Debug",
    // gate configurator
    "QWidget tabGate",
    "QVBoxLayout verticalLayout_81",
    "QHBoxLayout horizontalLayout_25",
    "QCheckBox box_Gated",
    "QLabel label_LaserPeriod",
    "QDoubleSpinBox get_LaserPeriod",
    "QGroupBox group_Gated",
    "QVBoxLayout verticalLayout_10",
    "QHBoxLayout horizontalLayout_15",
    "QLabel label_GatedWidth",
    "QSlider slider_GatedWidth",
    "QSpinBox set_GatedWidth",
    "QHBoxLayout horizontalLayout_16",
    "QLabel label_GatedOffset",
    "QSlider slider_GatedOffset",
    "QSpinBox set_GatedOffset",
    "QWidget widget_GateRatio",
    "QVBoxLayout verticalLayout_26",
    "QHBoxLayout layout_GateRatio",
    "QPushButton button_CalibrateGateRatio",
    "QDoubleSpinBox get_GateRatio",
    "GatedSim signals_Gated",
    // mask configurator
    "QWidget tabMask",
    "QHBoxLayout horizontalLayout_711",
    "IntensityBar pixelSelect_Mask",
    "QVBoxLayout verticalLayout_61",
    "QPlainTextEdit textField_Mask",
    "QHBoxLayout horizontalLayout_81",
    "QLineEdit newline_Mask",
    "QPushButton save_Mask",
    "QPushButton open_Mask",
    "QPushButton reset_Mask",
};

// A form in a plain QMainWindow, ready once constructed. That window class declares no on_
// handlers, so a test using it sees the form's own state and behaviour. The window owns the
// widgets, and the pointers in ui are valid as long as the object lives.
struct Built
{
    QMainWindow window;
    Ui::MainWindow ui;
    Built() { ui.setupUi(&window); }
};

// Reads a property, or one of the test's derived values: policy, margins, items, icon.
QVariant read(QObject *o, const QString &key)
{
    // The derived keys are tried by the type of the object, and a key that no branch knows drops
    // through to the ordinary Qt property at the end. The policy text is horizontal, vertical,
    // horizontal stretch, vertical stretch: "Expanding/Expanding/2/0" grows both ways and claims
    // two shares of the width.
    if (auto *w = qobject_cast<QWidget *>(o)) {
        const QSizePolicy p = w->sizePolicy();
        if (key == QLatin1String("policy"))
            return QStringLiteral("%1/%2/%3/%4")
                .arg(QMetaEnum::fromType<QSizePolicy::Policy>().valueToKey(p.horizontalPolicy()),
                     QMetaEnum::fromType<QSizePolicy::Policy>().valueToKey(p.verticalPolicy()))
                .arg(p.horizontalStretch())
                .arg(p.verticalStretch());
    }
    // Layouts are QObjects but not widgets, so the branch above passes them by. Margins come out
    // as left, top, right, bottom: "0,0,0,20" leaves room below the contents and nowhere else.
    if (auto *l = qobject_cast<QLayout *>(o)) {
        if (key == QLatin1String("margins")) {
            const QMargins m = l->contentsMargins();
            return QStringLiteral("%1,%2,%3,%4")
                .arg(m.left())
                .arg(m.top())
                .arg(m.right())
                .arg(m.bottom());
        }
        // The same key means something else for a combo box further down; the type of the object
        // decides which reading applies.
        if (key == QLatin1String("items")) {
            QStringList names;
            for (int i = 0; i < l->count(); ++i) {
                // A layout item is a widget, a nested layout or a spacer. Spacers have no object
                // name to report and become "-", so "group_Counters - liveview_Counters" is two
                // widgets with a spacer between them. The order is that of insertion, which in a
                // box layout is the order on screen.
                QLayoutItem *item = l->itemAt(i);
                if (item->widget())
                    names << item->widget()->objectName();
                else if (item->layout())
                    names << item->layout()->objectName();
                else
                    names << QStringLiteral("-");
            }
            return names.join(' ');
        }
        // Stretch factors by position belong to box layouts. Another kind of layout gives an empty
        // string here.
        if (key == QLatin1String("stretch")) {
            QStringList s;
            if (auto *box = qobject_cast<QBoxLayout *>(l))
                for (int i = 0; i < box->count(); ++i)
                    s << QString::number(box->stretch(i));
            return s.join(',');
        }
    }
    // Joined with a bar because the entries may contain spaces, as "SPAD input" does. The order is
    // checked along with the texts, so a swapped pair of entries fails even though the set of
    // choices is the same.
    if (auto *c = qobject_cast<QComboBox *>(o); c && key == QLatin1String("items")) {
        QStringList items;
        for (int i = 0; i < c->count(); ++i)
            items << c->itemText(i);
        return items.join('|');
    }
    if (auto *b = qobject_cast<QAbstractButton *>(o)) {
        // An icon object can exist although its file cannot be read, so isNull() on the icon is
        // not enough. Asking for a 16x16 pixmap forces the image to be loaded.
        if (key == QLatin1String("iconFile")) // non-null only if the file loads and renders
            return !b->icon().isNull() && !b->icon().pixmap(16, 16).isNull();
        // A button outside a group gives an empty name instead of a null access.
        if (key == QLatin1String("group"))
            return b->group() ? b->group()->objectName() : QString();
    }
    // The remaining keys are Qt property names, spelled as in the class of the object, for
    // instance "keyboardTracking" or "sizeAdjustPolicy".
    return o->property(key.toLatin1().constData());
}

// Compares by the type of the expected value, because the table writes numbers and enums in a
// simpler type than the property may have. The actual value is converted to suit, so the type
// written in a row decides how strict its check is.
bool same(const QVariant &actual, const QVariant &expected)
{
    // qFuzzyCompare() works relative to the size of its arguments and is useless when one of them
    // is 0. Adding 1 to both sides cures that: an expected minimum of 0 is compared as 1 with 1.
    // The conversion also lets spin(), which passes doubles, check the integer properties of a
    // QSpinBox, such as a maximum of 8191.
    if (expected.typeId() == QMetaType::Double)
        return qFuzzyCompare(actual.toDouble() + 1.0, expected.toDouble() + 1.0);
    // An expected int(QFrame::NoFrame) meets a property that holds the enum type itself. Where
    // both sides are already int, the plain comparison below does the work.
    if (expected.typeId() == QMetaType::Int && actual.typeId() != QMetaType::Int)
        return actual.toInt() == expected.toInt(); // enums and flags
    // Strings, booleans and sizes must match exactly, including the leading blank of a suffix such
    // as " ms".
    return actual == expected;
}

using Props = QList<QPair<QString, QVariant>>;

// These constants are held as int so that same() takes its branch for enums and flags.
const int kNearest = QAbstractSpinBox::CorrectToNearestValue;
const int kNoButtons = QAbstractSpinBox::NoButtons;
// Qt gives AlignTrailing the same bit as AlignRight, so the value is right-aligned and vertically
// centred. Naming both changes nothing in the number.
const int kRight = int(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
const int kCentre = int(Qt::AlignCenter);

// Spin box: range, step, decimals, value, suffix and flags in one row.
Props spin(double lo,
           double hi,
           double step,
           double value,
           const QString &suffix,
           bool frame,
           bool tracking,
           int correction = kNearest)
{
    // Returned as a list so that a row can append further properties with +. Decimals are added
    // that way, because QSpinBox has no such property and this helper serves both kinds of spin
    // box.
    return {{"minimum", lo},
            {"maximum", hi},
            {"singleStep", step},
            {"value", value},
            {"suffix", suffix},
            {"frame", frame},
            {"keyboardTracking", tracking},
            {"correctionMode", correction}};
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, and a function ending in
// _data supplies the rows for its namesake. Tests that need the form build a new one, so clicks
// and values do not carry over from one to the next. The first group examines the form in a plain
// window through Built, the handler tests use FormProbe, and the last test reads the form file
// itself. Two tests change application-wide state, the default locale and the installed
// translators, and put it back at their end.
class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void inventory();
    void properties_data();
    void properties();
    void window();
    void tabs();
    void actionsAndMenu();
    void startingStates();
    void exclusiveChoices();
    void groupSeparators();
    void textsAreTranslatable();
    void handlersByName();
    void handlersFireOnce_data();
    void handlersFireOnce();
    void realInteractions();
    void fileAsDesignerReadsIt();
};

// Looks up the names of kInventory in the built window and compares the class of what it finds. A
// rename, a removed object or a promoted widget that fell back to its base class shows up here.
void TestForm::inventory()
{
    Built b;
    QStringList problems;
    for (const char *entry : kInventory) {
        // An entry is class, blank, name: "QSlider image_CountersSlider" splits into parts 0 and
        // 1.
        const QStringList parts = QString::fromLatin1(entry).split(' ');
        // The search goes through the whole tree and covers layouts and button groups as well as
        // widgets. Exactly one hit is demanded, because a second object of the same name would
        // make lookups and connections by name ambiguous.
        const QList<QObject *> found = b.window.findChildren<QObject *>(parts.at(1));
        if (found.size() != 1)
            problems << QStringLiteral("%1: %2 objects").arg(parts.at(1)).arg(found.size());
        else if (QString::fromLatin1(found.first()->metaObject()->className()) != parts.at(0))
            problems << QStringLiteral("%1 is a %2")
                            .arg(parts.at(1), found.first()->metaObject()->className());
    }
    // Mismatches are gathered first and reported together, so one run lists them all instead of
    // stopping at the first.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

// Each row names one object and the properties that matter for it; what a row leaves out is not
// checked. Keys are Qt property names or the derived ones of read(). When the form is changed on
// purpose, the matching row has to change with it.
void TestForm::properties_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Props>("props");
    // The object name doubles as the row name, so a failure names the object and one object can be
    // run alone from the command line. Use a name for one row.
    auto row = [](const char *name, const Props &p) {
        QTest::newRow(name) << QString::fromLatin1(name) << p;
    };
    const Props noTrack = {{"keyboardTracking", false}};
    // Shared by the readouts: spin boxes used as displays, with no buttons, no frame and no
    // editing. Rows append their own range and suffix.
    const Props display = {{"readOnly", true},
                           {"buttonSymbols", kNoButtons},
                           {"frame", false},
                           {"alignment", kRight},
                           {"decimals", 1}};

    // photon counting
    row("group_Counters",
        {{"title", "Control"}, {"alignment", kCentre}, {"policy", "Maximum/Maximum/0/0"}});
    // The maximum height of 0 hides the text, while the Fixed width still equals the width of that
    // text. The label so acts as a ruler that gives the control column its width; 16777215 is Qt's
    // value for no limit.
    row("label_CountersDummy",
        {{"text", "-x-x-x-x-x-x-x-x-x-x-x-"},
         {"maximumSize", QSize(16777215, 0)},
         {"policy", "Fixed/Fixed/0/0"}});
    // The horizontal bar is switched off and the vertical one comes when needed, so contents that
    // are too wide would be cut and contents that are too tall can be scrolled.
    row("scroll_Counters",
        {{"widgetResizable", true},
         {"frameShape", int(QFrame::NoFrame)},
         {"horizontalScrollBarPolicy", int(Qt::ScrollBarAlwaysOff)},
         {"verticalScrollBarPolicy", int(Qt::ScrollBarAsNeeded)},
         {"sizeAdjustPolicy", int(QAbstractScrollArea::AdjustToContents)},
         {"alignment", int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop)},
         {"policy", "Expanding/Minimum/0/0"}});
    row("box_CountersClassical", {{"checked", true}, {"text", "Classical"}});
    row("box_CountersScanning", {{"checked", false}, {"text", "Scanning"}});
    // Three decimals are needed for the minimum: a QDoubleSpinBox rounds its limits to its
    // decimals, and at the default of two, 0.001 would become 0.
    row("set_CountersIntegrationTimeClassical",
        spin(0.001, 2400, 0.1, 10, " ms", false, false)
            + Props{{"decimals", 3}, {"accelerated", true}});
    row("set_CountersIntegrationTimeScanning",
        spin(1.8, 200, 1, 10, " us", false, false) + Props{{"decimals", 2}, {"accelerated", true}});
    row("set_CountersFrames",
        spin(1, 100000000, 1, 1, "", false, false)
            + Props{{"policy", "Minimum/Preferred/0/0"},
                    {"toolTip", "Number of frames to acquire in scanning mode"}});
    // Differs from the other spin boxes in its correction mode. An entry that is not acceptable
    // goes back to the last valid value instead of moving to the nearest limit.
    row("set_CountersGatedSteps",
        spin(1, 8191, 1, 1, "", false, false, QAbstractSpinBox::CorrectToPreviousValue));
    row("set_CountersGatedStepSize",
        spin(0, 10000, 1, 0, " ps", false, false) + Props{{"decimals", 1}});
    row("set_CountersXelements",
        spin(1, 8192, 1, 128, "", false, false) + Props{{"toolTip", "Pixels per line"}});
    row("set_CountersYelements",
        spin(1, 8192, 1, 128, "", false, false) + Props{{"toolTip", "Lines per frame"}});
    // The tool tip is one of the texts compared letter by letter, so a change of wording in the
    // form needs the same change here.
    row("box_CountersExtDwell",
        {{"checked", false},
         {"text", "Ext. dwell clk"},
         {"toolTip",
          "Use the external dwell clock, otherwise the integration time is set as dwell time"}});
    row("box_CountersRaw", {{"text", "Raw data"}, {"toolTip", "Store the raw counts"}});
    row("box_CountersSave",
        {{"checked", false},
         {"enabled", true},
         {"text", "Save"},
         {"toolTip", "Directly save the photoncounters data"}});
    // Equal minimum and maximum sizes pin the button at 40x40 whatever the layout offers. The
    // false for iconFile says that the form gives this button no loadable icon.
    row("start_Counters",
        {{"minimumSize", QSize(40, 40)},
         {"maximumSize", QSize(40, 40)},
         {"iconSize", QSize(40, 40)},
         {"text", ""},
         {"iconFile", false},
         {"toolTip", "Start the photoncounters"}});
    row("liveview_Counters",
        {{"policy", "Preferred/Preferred/0/0"}, {"minimumSize", QSize(10, 10)}});
    // The view is for reading: nothing can be selected, edited or dropped into, and it does not
    // scroll by itself. Batched layout with uniform item sizes keeps long lists cheap, since the
    // view need not measure every entry before it shows the first.
    row("listField_Counters",
        {{"frameShape", int(QFrame::NoFrame)},
         {"autoScroll", false},
         {"editTriggers", int(QAbstractItemView::NoEditTriggers)},
         {"showDropIndicator", false},
         {"selectionMode", int(QAbstractItemView::NoSelection)},
         {"layoutMode", int(QListView::Batched)},
         {"uniformItemSizes", true},
         {"textElideMode", int(Qt::ElideNone)},
         {"policy", "Expanding/Expanding/2/0"}});
    row("data_Counters", {{"policy", "Expanding/Expanding/0/1"}});
    row("splitter_Counters", {{"orientation", int(Qt::Horizontal)}});
    row("image_CountersText", {{"flat", true}, {"text", ""}, {"minimumSize", QSize(5, 5)}});
    // In contrast to start_Counters, the icon here comes from the form and has to load and render.
    row("image_CountersPlay",
        {{"iconFile", true},
         {"policy", "Fixed/Fixed/0/0"},
         {"toolTip", "Play through the frame sequence"}});
    row("image_CountersSlider", {{"pageStep", 1}, {"orientation", int(Qt::Horizontal)}});
    row("image_Counters",
        {{"alignment", kCentre},
         {"text", ""},
         {"minimumSize", QSize(5, 50)},
         {"policy", "Maximum/Expanding/3/0"}});
    row("curves_Counters", {{"policy", "Expanding/Preferred/0/0"}});
    // Children are listed from left to right. Moving a panel in the form changes this string even
    // when its contents stay the same.
    row("horizontalLayout_3",
        {{"items", "verticalLayout splitter_Counters group_CountersCurves"},
         {"spacing", 6},
         {"margins", "11,11,11,11"}});
    row("verticalLayout", {{"items", "group_Counters - liveview_Counters"}, {"spacing", 0}});
    row("verticalLayout_3",
        {{"items", "label_CountersDummy scroll_Counters - horizontalLayout_7"},
         {"spacing", 2},
         {"margins", "6,6,6,6"}});
    // Both integration-time boxes sit in the column one after the other, as do the gating and the
    // scanning group, so the form itself holds the controls of both modes at once.
    row("verticalLayout_22",
        {{"items",
          "verticalLayout_19 label_CountersIntegrationTime set_CountersIntegrationTimeClassical "
          "set_CountersIntegrationTimeScanning - label_CountersFrames set_CountersFrames - "
          "group_CountersGating group_CountersScanning box_CountersSave -"},
         {"sizeConstraint", int(QLayout::SetMinAndMaxSize)},
         {"spacing", 2},
         {"margins", "0,0,0,0"}});
    row("verticalLayout_19",
        {{"margins", "0,0,0,6"}, {"sizeConstraint", int(QLayout::SetMaximumSize)}});
    row("verticalLayout_6",
        {{"items",
          "label_CountersArrayElements horizontalLayout_5 horizontalLayout_6 - "
          "box_CountersExtDwell "
          "box_CountersExtFrame box_CountersLive box_CountersImage box_CountersRaw"}});
    row("horizontalLayout_5", {{"items", "- label_CountersXelements - set_CountersXelements"}});
    row("verticalLayout_17", {{"items", "image_CountersText horizontalLayout_23 image_Counters"}});

    // spectral view
    row("label_SpectrumDummy",
        {{"text", "-x-x-x-x-x-x-x-x-x-x-x-x-x-x-"}, {"textFormat", int(Qt::PlainText)}});
    row("box_SpectrumLive", {{"checked", true}, {"text", "Live view"}});
    row("box_SpectrumMeas", {{"checked", false}, {"text", "Measurement"}});
    // Needs three decimals for its minimum of 0.001, as the photon-counting box does.
    row("set_SpectrumIntegrationTime",
        spin(0.001, 120, 0.1, 10, " ms", false, false) + Props{{"decimals", 3}});
    row("set_SpectrumFrames", spin(1, 1000, 1, 1, "", false, false));
    // The two wavelength boxes share the range 100 to 1500 and start at 100 and 800. The ranges
    // alone do not keep the lower limit below the upper one.
    row("set_SpectrumWavelengthMin",
        spin(100, 1500, 1, 100, " nm", false, false) + Props{{"maximumSize", QSize(90, 16777215)}});
    row("set_SpectrumWavelengthMax", spin(100, 1500, 1, 800, " nm", false, false));
    row("start_Spectrum",
        {{"toolTip", "Start a spectral measurement"}, {"iconSize", QSize(40, 40)}});
    row("image_SpectrumText", {{"flat", true}});
    // Upright, unlike the other image sliders. A page step of 1 makes a click beside the handle
    // move by a single value.
    row("image_SpectrumSlider",
        {{"orientation", int(Qt::Vertical)},
         {"pageStep", 1},
         {"minimumSize", QSize(0, 50)},
         {"policy", "Fixed/Fixed/0/0"}});
    row("plot_Spectrum", {{"policy", "Preferred/Expanding/0/0"}});
    row("horizontalLayout_36",
        {{"items", "image_SpectrumSlider image_Spectrum"}, {"margins", "0,0,0,20"}});
    row("horizontalLayout_231", {{"items", "image_SpectrumPlay - image_SpectrumFrame"}});
    row("verticalLayout_221",
        {{"items",
          "verticalLayout_191 label_SpectrumIntegrationTime set_SpectrumIntegrationTime - "
          "label_SpectrumFrames set_SpectrumFrames - label_SpectrumWavelengths horizontalLayout_35 "
          "- "
          "box_SpectrumSave -"}});

    // timestamping
    row("tabTime", {{"accessibleName", "tab1"}, {"policy", "Minimum/Minimum/0/0"}});
    row("set_TimersIntegrationTime",
        spin(0, 1000000, 1, 100, " ms", false, false)
            + Props{{"decimals", 3}, {"accelerated", true}});
    // The order of the entries counts, since code that uses currentIndex() gets 0, 1 or 2 by
    // position. Inserting an entry in the middle would renumber those after it.
    row("set_TimersTDCmode",
        {{"items", "Calibrate|SPAD input|Align pixels"},
         {"currentIndex", 0},
         {"maxVisibleItems", 8},
         {"frame", true},
         {"minimumSize", QSize(10, 0)},
         {"policy", "Ignored/Preferred/0/0"},
         {"toolTip", "Set the input mode of the TDCs"}});
    // Radio buttons normally exclude their siblings by themselves. That is turned off for these
    // three, and the named button group takes over, so a button that lost its group would no
    // longer exclude the others.
    row("box_TimersHist",
        {{"autoExclusive", false},
         {"checked", false},
         {"group", "group_TimersBoxes"},
         {"text", "Histogram"},
         {"toolTip", "Enable the histogram functionality"}});
    row("box_TimersImage",
        {{"autoExclusive", false},
         {"checked", false},
         {"group", "group_TimersBoxes"},
         {"toolTip",
          "Generate an intensity image from the timestamping data. Requires frame/line/dwell "
          "clocks"}});
    row("box_TimersRaw",
        {{"autoExclusive", false},
         {"checked", false},
         {"group", "group_TimersBoxes"},
         {"toolTip", "Store the raw timing data"}});
    row("set_TimersHistStep", spin(10, 1000, 1, 10, " ps", false, false));
    row("box_TimersHistSplit",
        {{"text", "Split dwells"}, {"toolTip", "Split the histograms per dwell"}});
    // With both limits at 0 the slider has a single position and cannot be moved until a range is
    // set.
    row("histogram_TimersSlider",
        {{"minimum", 0},
         {"maximum", 0},
         {"tickInterval", 1},
         {"tickPosition", int(QSlider::NoTicks)},
         {"invertedAppearance", false},
         {"invertedControls", false}});
    row("example_Timers", {{"enabled", false}, {"flat", true}, {"text", ""}});
    row("image_TimersPlay", {{"iconFile", true}, {"toolTip", ""}});
    row("splitter_TimersHistogram", {{"orientation", int(Qt::Vertical)}});
    row("verticalLayout_4",
        {{"items",
          "label_TimersTDCmode set_TimersTDCmode - - box_TimersHist set_TimersHistStep "
          "box_TimersHistSplit"}});
    row("verticalLayout_24",
        {{"items",
          "label_TimersIntegrationTime set_TimersIntegrationTime - group_TimersTDC box_TimersImage "
          "group_TimersArray box_TimersRaw -"}});

    // settings
    row("horizontalLayout_29",
        {{"items", "group_Voltages group_Temps group_Freqs"}, {"stretch", "1,3,2"}});
    row("horizontalLayout_22",
        {{"items", "group_USBstatus group_TestUSB group_Pulse group_Server"}});
    row("horizontalLayout_30",
        {{"items", "verticalLayout_13 verticalLayout_16 -"},
         {"spacing", 8},
         {"margins", "6,6,6,6"}});
    row("horizontalLayout_9", {{"spacing", 3}, {"margins", "4,4,2,4"}});
    row("group_USBstatus",
        {{"title", "Status USB"},
         {"policy", "MinimumExpanding/MinimumExpanding/1/0"},
         {"minimumSize", QSize(0, 100)}});
    row("group_Pulse",
        {{"title", "Pulse characterization"}, {"policy", "MinimumExpanding/MinimumExpanding/2/0"}});
    row("group_Server", {{"minimumSize", QSize(0, 90)}, {"title", "Command server"}});
    row("label_OnOff", {{"text", "Not connected"}, {"alignment", kCentre}});
    row("set_TestUSBmode", {{"items", "Counter"}, {"currentIndex", 0}});
    // Tracking is on here: typing 150 into the empty box reports 1, then 15, then 150. The boxes
    // with tracking off report a typed value when the entry is finished.
    row("set_TestUSBbytes", spin(1, 200, 1, 10, " MB", false, true) + Props{{"alignment", kRight}});
    row("start_TestUSB",
        {{"minimumSize", QSize(30, 30)},
         {"maximumSize", QSize(30, 30)},
         {"iconSize", QSize(30, 30)},
         {"toolTip", "Test USB connection bandwidth"}});
    row("set_PulseSPAD", spin(0, 319, 1, 0, "", false, true) + Props{{"alignment", kRight}});
    row("set_PulseMode", {{"items", "Width|Distance"}, {"currentIndex", 0}});
    row("set_PulseIntegrationTime",
        spin(1, 80, 1, 50, " ms", false, true) + Props{{"policy", "Minimum/Fixed/0/0"}});
    row("label_Server", {{"text", "Server unavailable"}});
    // Positions count down from 9999, so index 4 is 9995. The first entry agrees with the starting
    // text of port_ServerExt in the next row.
    row("port_Server",
        {{"items", "9999|9998|9997|9996|9995|9994|9993|9992|9991|9990"}, {"currentIndex", 0}});
    row("port_ServerExt", {{"text", "9999"}, {"alignment", kCentre}});
    // The rich-text format is what turns the sub tag into a lowered letter; as plain text the tag
    // itself would be shown.
    row("label_Vq", {{"text", "V<sub>q</sub>"}, {"textFormat", int(Qt::RichText)}});
    row("set_Vq",
        spin(0, 0.8, 0.025, 0.7, " V", false, true)
            + Props{{"decimals", 2},
                    {"prefix", ""},
                    {"alignment", kRight},
                    {"policy", "Expanding/Fixed/0/0"}});
    // Unlike the other voltages this one has tracking off, so half-typed values are not reported.
    row("set_Vex", spin(4, 7, 0.1, 6, " V", false, false) + Props{{"decimals", 1}});
    row("set_Vhold", spin(0, 0.9, 0.025, 0.5, " V", false, true) + Props{{"decimals", 2}});
    row("set_Vrecharge", spin(0, 0.4, 0.025, 0.25, " V", false, true));
    row("set_Vmono", spin(0.5, 1.8, 0.1, 1.6, " V", false, true) + Props{{"decimals", 2}});
    // Written out because the row leaves step and tracking unchecked, which spin() would include.
    // The range allows just the two values 0 and 1.
    row("set_Vdrive",
        {{"minimum", 0},
         {"maximum", 1},
         {"value", 1},
         {"frame", false},
         {"suffix", ""},
         {"policy", "Minimum/Fixed/0/0"}});
    // For a grid the single spacing value exists only if the horizontal and the vertical spacing
    // agree; otherwise Qt returns -1. The 6 therefore checks both.
    row("gridLayout_5", {{"spacing", 6}, {"margins", "11,11,11,11"}});
    // A readout clamps like any spin box: setting 5 with a minimum of 10 shows 10. The limits
    // therefore bound what can be displayed, and the starting value here is the lower limit.
    row("get_TempFPGAmaster",
        display
            + Props{
                {"minimum", 10.0}, {"maximum", 120.0}, {"value", 10.0}, {"suffix", " \u00b0C"}});
    row("get_TempFPGAslave", display + Props{{"minimum", 10.0}, {"value", 10.0}});
    // The lower limit is -10 while the starting value is 10, so this readout can show temperatures
    // below zero.
    row("get_TempPeltier",
        display + Props{{"minimum", -10.0}, {"value", 10.0}, {"singleStep", 0.1}});
    row("get_DewPoint", display + Props{{"minimum", -10.0}, {"maximum", 120.0}});
    row("get_HumidityPCB",
        display + Props{{"minimum", 1.0}, {"maximum", 99.0}, {"value", 1.0}, {"suffix", " %"}});
    row("get_HumidityMax", display + Props{{"suffix", " %"}});
    row("get_LaserFreq",
        display + Props{{"minimum", 0.0}, {"maximum", 10000.0}, {"suffix", " Hz"}});
    row("get_DwellFreq", display + Props{{"suffix", " Hz"}});
    row("label_TempPeltier", {{"policy", "Expanding/Minimum/0/0"}, {"text", "Peltier"}});
    row("label_HumidityMax", {{"policy", "Expanding/Preferred/0/0"}, {"text", "Max. humidity"}});
    // This layout is not in kInventory, so the row also serves as the check that an object of this
    // name exists.
    row("horizontalLayout_TempPeltier", {{"margins", "0,0,0,0"}});
    row("save_Debug",
        {{"minimumSize", QSize(50, 50)},
         {"maximumSize", QSize(50, 50)},
         {"iconSize", QSize(40, 40)},
         {"iconFile", true},
         {"text", ""},
         {"toolTip", "Save current text field data"}});
    row("listField_Debug",
        {{"enabled", true},
         {"defaultDropAction", int(Qt::IgnoreAction)},
         {"selectionMode", int(QAbstractItemView::NoSelection)}});
    row("verticalLayout_2", {{"items", "settings listField_Debug"}});

    // gate configurator
    row("verticalLayout_81",
        {{"items", "horizontalLayout_25 group_Gated signals_Gated"},
         {"spacing", 12},
         {"margins", "20,20,20,20"}});
    row("horizontalLayout_25",
        {{"items", "box_Gated - label_LaserPeriod get_LaserPeriod"}, {"spacing", 15}});
    row("box_Gated", {{"checked", false}, {"text", "Gating disabled"}});
    row("get_LaserPeriod",
        {{"readOnly", true},
         {"buttonSymbols", kNoButtons},
         {"frame", false},
         {"maximum", 1000.0},
         {"decimals", 1},
         {"suffix", " ns"}});
    row("group_Gated", {{"title", "Gate settings"}});
    // Slider and spin box share the range 3 to 20000 and the value 24. A value taken from one is
    // then not clamped by the other; change the limits in both.
    row("slider_GatedWidth", {{"minimum", 3}, {"maximum", 20000}, {"pageStep", 1}, {"value", 24}});
    row("set_GatedWidth",
        spin(3, 20000, 1, 24, " ns", false, false) + Props{{"alignment", kRight}});
    // A page is ten single steps, 180 for 18. Both ends lie on the grid counted from 0, as 3600000
    // is 200000 times 18.
    row("slider_GatedOffset",
        {{"minimum", -3600000},
         {"maximum", 3600000},
         {"singleStep", 18},
         {"pageStep", 180},
         {"value", 0},
         {"tickInterval", 0}});
    // Same range, step and start as the slider above, for the same reason as with the width.
    // Acceleration speeds up the steps while a button is held, which helps with so many of them.
    row("set_GatedOffset",
        spin(-3600000, 3600000, 18, 0, " ps", false, false)
            + Props{{"accelerated", true}, {"showGroupSeparator", true}, {"alignment", kRight}});
    row("button_CalibrateGateRatio",
        {{"flat", true},
         {"autoDefault", false},
         {"default", false},
         {"autoFillBackground", false},
         {"text", "Calibrate gate ratio"}});
    // Editing is off but the frame stays, so this readout does not use the shared display list. It
    // starts at its upper limit of 1.
    row("get_GateRatio",
        {{"readOnly", true},
         {"frame", true},
         {"buttonSymbols", kNoButtons},
         {"minimum", 0.0},
         {"maximum", 1.0},
         {"singleStep", 0.01},
         {"value", 1.0},
         {"decimals", 2}});
    row("layout_GateRatio", {{"items", "button_CalibrateGateRatio - get_GateRatio"}});
    row("signals_Gated", {{"policy", "Preferred/MinimumExpanding/0/0"}});

    // mask configurator
    row("horizontalLayout_711",
        {{"items", "pixelSelect_Mask verticalLayout_61"}, {"stretch", "2,3"}});
    row("horizontalLayout_81", {{"items", "newline_Mask save_Mask open_Mask reset_Mask"}});
    row("save_Mask",
        {{"iconFile", true},
         {"iconSize", QSize(40, 40)},
         {"minimumSize", QSize(42, 42)},
         {"maximumSize", QSize(42, 42)},
         {"toolTip", "Save and program Mask config data"}});
    row("open_Mask",
        {{"iconFile", true},
         {"iconSize", QSize(30, 30)},
         {"toolTip", "Open and program Mask config data from file"}});
    row("reset_Mask",
        {{"iconFile", true}, {"iconSize", QSize(35, 35)}, {"toolTip", "Reset Mask config"}});
    row("pixelSelect_Mask", {{"policy", "MinimumExpanding/MinimumExpanding/0/0"}});
    row("textField_Mask", {{"policy", "Preferred/MinimumExpanding/0/0"}});
    row("newline_Mask", {{"policy", "Preferred/Fixed/0/0"}});
}

// Runs once per row on a newly built form, so the values seen are those setupUi() leaves.
void TestForm::properties()
{
    QFETCH(QString, name);
    QFETCH(Props, props);
    Built b;
    QObject *o = b.window.findChild<QObject *>(name);
    // Has to come before the loop, because read() uses the object without a null check.
    QVERIFY2(o, qPrintable(name));
    QStringList problems;
    // A row with several wrong values reports them together, each with its key, the value found
    // and the value wanted.
    for (const auto &[key, expected] : props) {
        const QVariant actual = read(o, key);
        if (!same(actual, expected))
            problems << QStringLiteral("%1: %2 instead of %3")
                            .arg(key, actual.toString(), expected.toString());
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestForm::window()
{
    Built b;
    QCOMPARE(b.window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(b.window.windowTitle(), QStringLiteral("Kestrix"));
    // The window is not shown, so this is the size stored in the form and not one a window manager
    // has chosen.
    QCOMPARE(b.window.size(), QSize(771, 531));
    QCOMPARE(read(&b.window, "policy").toString(), QStringLiteral("Maximum/Maximum/0/0"));
    QCOMPARE(b.window.centralWidget(), b.ui.centralWidget);
    // QMainWindow::menuBar() creates a bar if there is none, so it is compared with the form's own
    // bar instead of being tested for null.
    QCOMPARE(b.window.menuBar(), b.ui.menuBar);
    // Searched for as children because window.statusBar() would create the very bar whose absence
    // is to be shown.
    QVERIFY(!b.window.findChild<QStatusBar *>());
    QVERIFY(!b.window.findChild<QToolBar *>());
    // The tab widget is the sole item of the central layout and there are no margins, so the pages
    // reach the window's edge.
    QCOMPARE(read(b.ui.verticalLayout_20, "items").toString(), QStringLiteral("tabWidget"));
    QCOMPARE(read(b.ui.verticalLayout_20, "margins").toString(), QStringLiteral("0,0,0,0"));

    // A window that already has a name keeps it.
    QMainWindow named;
    // Set before setupUi(), which assigns its own name only where the name is still empty.
    named.setObjectName(QStringLiteral("Elsewhere"));
    Ui::MainWindow ui;
    ui.setupUi(&named);
    QCOMPARE(named.objectName(), QStringLiteral("Elsewhere"));
}

void TestForm::tabs()
{
    Built b;
    QTabWidget *t = b.ui.tabWidget;
    // Pages, titles and tool tips are three parallel lists read with the same index. A new or
    // moved tab needs its entry at the same place in each of them, and the counts below adjusted.
    const QStringList pages = {"tabMenu",
                               "tabLive",
                               "tabCount",
                               "tabSpectrum",
                               "tabTime",
                               "tabSettings",
                               "tabGate",
                               "tabMask"};
    // The first tab has an empty title and shows its icon alone, which makes the icon check in the
    // loop matter most there.
    const QStringList titles = {"",
                                "Live view",
                                "Photoncounting",
                                "Spectral view",
                                "Timestamping",
                                "Settings",
                                "Gate configurator",
                                "Mask configurator"};
    const QStringList tips = {"File menu",
                              "Live view from the sensor",
                              "Read raw photoncounters",
                              "Display data on a spectral graph",
                              "Read raw photon timestamps",
                              "Change system settings and test the USB",
                              "",
                              ""};
    QCOMPARE(t->count(), 8);
    for (int i = 0; i < 8; ++i) {
        QCOMPARE(t->widget(i)->objectName(), pages.at(i));
        QCOMPARE(t->tabText(i), titles.at(i));
        QCOMPARE(t->tabToolTip(i), tips.at(i));
        // A null pixmap here means a missing file or a missing SVG image plugin.
        QVERIFY2(!t->tabIcon(i).pixmap(24, 24).isNull(), qPrintable(pages.at(i)));
    }
    // Index 3 is tabSpectrum, the page in front when the form opens. realInteractions() relies on
    // it: switching to 5 is a real change and so emits a signal.
    QCOMPARE(t->currentIndex(), 3);
    QCOMPARE(t->tabPosition(), QTabWidget::North);
    QCOMPARE(t->tabShape(), QTabWidget::Rounded);
    QCOMPARE(t->minimumSize(), QSize(10, 10));
    QCOMPARE(read(t, "policy").toString(), QStringLiteral("MinimumExpanding/MinimumExpanding/0/0"));
    QCOMPARE(read(b.ui.horizontalLayout, "items").toString(), QStringLiteral("sizeChecker"));
    // Space above and below but none at the sides, so the bar on this page uses the full width.
    QCOMPARE(read(b.ui.verticalLayout_21, "margins").toString(), QStringLiteral("0,9,0,9"));
    QCOMPARE(read(b.ui.liveview, "policy").toString(), QStringLiteral("Expanding/Expanding/0/0"));
    // The bars keep their height-for-width through the form's size policies.
    QVERIFY(b.ui.liveview->sizePolicy().hasHeightForWidth());
    // Applying a size policy replaces the old one whole, including this flag. The generated code
    // copies the flag from the widget's current policy first, which is how the setting made by the
    // bar class survives.
    QVERIFY(b.ui.pixelSelect_Mask->sizePolicy().hasHeightForWidth());
}

// Compares the actions with a table and then the menu with two of them. The visible text is
// checked apart from the object name, as the two can say opposite things: actionDisable_VDD starts
// with the text "Enable VDD".
void TestForm::actionsAndMenu()
{
    struct A
    {
        // A null iconText or toolTip means that it is not checked. Qt then derives these from the
        // text, so there is no separate wording to compare.
        const char *name, *text, *iconText, *toolTip;
        bool enabled;
    };
    // Two entries share the iconText "Toggle liveview"; their names, texts and tool tips tell them
    // apart. The histogram action is the one that starts disabled.
    const A actions[] = {
        {"actionQuit", "Quit", nullptr, nullptr, true},
        {"actionHelp", "Help", nullptr, nullptr, true},
        {"actionDisable_VDD", "Enable VDD", nullptr, "Disable the system power supplies", true},
        {"actionCheck_updates", "Check for updates", nullptr, nullptr, true},
        {"actionDisable_fans",
         "Enable fans",
         nullptr,
         "Disable the fans in the system used for cooling",
         true},
        {"actionToggle_histogram",
         "Toggle plots to log",
         "Toggle histogram",
         "Toggle all graphs between linear and log scale",
         false},
        {"actionToggle_liveviewscale",
         "Toggle liveview to a linear scale",
         "Toggle liveview",
         "Toggle liveview between linear / log modes",
         true},
        {"actionDisable_dummies",
         "Enable dummy clock markers",
         nullptr,
         "Disables the internally generated frame/line/dwell markers",
         true},
        {"actionToggle_liveviewline",
         "Toggle liveview to a line",
         "Toggle liveview",
         "Toggle liveview between a line and adjustable size",
         true},
        {"actionSet_path", "Set save path", nullptr, "Set the path for saving data", true},
        {"actionDisable_noise_correction",
         "Disable noise correction",
         nullptr,
         "Disable the pixel corrections from the noise calibration",
         true},
        {"actionCalibrate_breakdown",
         "Calibrate breakdown",
         nullptr,
         "Calibrate the breakdown voltages of the SPADs",
         true},
        {"actionToggle_darkmode",
         "Toggle GUI to dark theme",
         nullptr,
         "Toggle GUI between standard and dark themes",
         true},
        {"actionSet_timeout", "Set time-out", nullptr, "Set the time-out for measurements", true},
        {"actionCalibrate_noise",
         "Calibrate noise",
         nullptr,
         "Calibrate the background noise of the system",
         true},
    };
    Built b;
    // The form creates its actions as direct children of the window. The name filter below leaves
    // out actions that Qt or a widget adds on its own.
    const QList<QAction *> all = b.window.findChildren<QAction *>(Qt::FindDirectChildrenOnly);
    QStringList formActions;
    for (QAction *a : all)
        if (a->objectName().startsWith(QLatin1String("action")))
            formActions << a->objectName();
    // Equals the number of table rows. An action added to the form without a row here fails at
    // this line instead of going unchecked.
    QCOMPARE(formActions.size(), 15);
    for (const A &e : actions) {
        auto *a = b.window.findChild<QAction *>(QString::fromLatin1(e.name));
        // Guards the pointer for the comparisons that follow.
        QVERIFY2(a, e.name);
        QCOMPARE(a->parent(), &b.window);
        QCOMPARE(a->text(), QString::fromLatin1(e.text));
        if (e.iconText)
            QCOMPARE(a->iconText(), QString::fromLatin1(e.iconText));
        if (e.toolTip)
            QCOMPARE(a->toolTip(), QString::fromLatin1(e.toolTip));
        QCOMPARE(a->isEnabled(), e.enabled);
        QVERIFY(a->icon().isNull());
        // The form assigns neither icons nor shortcuts to its actions, so whatever a user sees of
        // that kind must be set elsewhere.
        QVERIFY(a->shortcut().isEmpty());
    }
    // The bar spans the form; its height is the one Designer measured when it saved the form.
    QCOMPARE(b.ui.menuBar->geometry().topLeft(), QPoint(0, 0));
    // The same 771 that window() expects as the width of the form; resizing the form in Designer
    // changes both.
    QCOMPARE(b.ui.menuBar->width(), 771);
    QCOMPARE(b.ui.menuBar->actions(), QList<QAction *>{b.ui.menuFile->menuAction()});
    QCOMPARE(b.ui.menuFile->title(), QStringLiteral("File"));
    // Just two of the 15 actions hang in the menu, in this order. The extra parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    QCOMPARE(b.ui.menuFile->actions(), (QList<QAction *>{b.ui.actionHelp, b.ui.actionQuit}));
}

// Checks states that appear after the whole form is put together: selected entries, group
// membership and how the containers nest.
void TestForm::startingStates()
{
    Built b;
    // Reads the text where the property rows read the index, so together they tie entry 0 to its
    // wording.
    QCOMPARE(b.ui.set_TimersTDCmode->currentText(), QStringLiteral("Calibrate"));
    QCOMPARE(b.ui.set_TestUSBmode->currentIndex(), 0);
    QCOMPARE(b.ui.set_PulseMode->currentText(), QStringLiteral("Width"));
    QVERIFY(!b.ui.button_CalibrateGateRatio->isDefault());
    // None of the three outputs is chosen at the start. An exclusive group allows that state until
    // the first click, after which a click can no longer empty it.
    QVERIFY(!b.ui.box_TimersHist->isChecked());
    QVERIFY(!b.ui.box_TimersImage->isChecked());
    QVERIFY(!b.ui.box_TimersRaw->isChecked());
    // The expected text is made with the default locale, since the box formats with it too: "1.00"
    // in English, "1,00" in German.
    QCOMPARE(b.ui.get_GateRatio->text(), QLocale().toString(1.0, 'f', 2));
    QCOMPARE(b.ui.group_TimersBoxes->buttons().size(), 3);
    QVERIFY(b.ui.group_TimersBoxes->exclusive());
    // The window as parent gives the group its lifetime and makes it reachable through
    // findChildren(), which inventory() depends on.
    QCOMPARE(b.ui.group_TimersBoxes->parent(), &b.window);
    // The pages hang in the tab widget; the scroll areas hold their contents widgets.
    QCOMPARE(b.ui.scroll_Counters->widget(), b.ui.scroll_CountersWidgets);
    // A contents widget that was merely a child of the scroll area, without being set as its
    // widget, would not scroll.
    QCOMPARE(b.ui.scroll_Timers->widget(), b.ui.scroll_TimersWidgets);
    QCOMPARE(b.ui.scroll_Spectrum->widget(), b.ui.scroll_SpectrumWidgets);
    QCOMPARE(b.ui.splitter_TimersHistogram->count(), 3);
    // The histogram splitter is itself the first part of the image splitter, so moving the outer
    // handle resizes its three parts together.
    QCOMPARE(b.ui.splitter_TimersImage->widget(0), b.ui.splitter_TimersHistogram);
}

// Clicks through the radio buttons as a user would. click() works on a window that is not shown,
// as long as the button is enabled.
void TestForm::exclusiveChoices()
{
    Built b;
    // Classical starts checked and is released by its sibling. No named group is involved for this
    // pair or the next one, so it depends on the buttons keeping a common parent.
    b.ui.box_CountersScanning->click();
    QVERIFY(!b.ui.box_CountersClassical->isChecked());
    b.ui.box_SpectrumMeas->click();
    QVERIFY(!b.ui.box_SpectrumLive->isChecked());

    // The three timestamping outputs sit in different containers; the group alone binds them.
    b.ui.box_TimersHist->click();
    // Traced through: histogram on, then image on and histogram off, then raw on and image off.
    b.ui.box_TimersImage->click();
    QVERIFY(!b.ui.box_TimersHist->isChecked());
    QVERIFY(b.ui.box_TimersImage->isChecked());
    b.ui.box_TimersRaw->click();
    QVERIFY(!b.ui.box_TimersImage->isChecked());
    // A second click on the chosen button must leave it on. Without the exclusive group, and with
    // autoExclusive off, the same click would switch it off.
    b.ui.box_TimersRaw->click();
    QVERIFY(b.ui.box_TimersRaw->isChecked());
}

void TestForm::groupSeparators()
{
    // A default-constructed QLocale copies the current default, which makes this the value to
    // return to at the end.
    const QLocale previous;
    // Set before the form is built because a widget takes its locale when it is created. The fixed
    // locale makes the separators in the expected texts the same on every machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    {
        // The inner block destroys the form before the default locale is put back.
        Built b;
        // The upper limit is also the longest number, with two separators to show.
        b.ui.set_GatedOffset->setValue(3600000);
        QCOMPARE(b.ui.set_GatedOffset->text(), QStringLiteral("3,600,000 ps"));
        b.ui.set_GatedOffset->stepBy(-1);
        // One step down by the single step of 18, giving 3599982.
        QCOMPARE(b.ui.set_GatedOffset->value(), 3600000 - 18);
        // Typed values are not forced onto the grid of 18 by the form.
        b.ui.set_GatedOffset->setValue(1000);
        // 1000 is not a multiple of 18; the nearest ones are 990 and 1008. The step governs the
        // arrows and leaves values that are set directly alone.
        QCOMPARE(b.ui.set_GatedOffset->value(), 1000);
        // The box keeps two decimals. 0.7251 lies just above the middle between 0.72 and 0.73, so
        // the rounding has one clear result, whereas 0.725 could go either way in binary.
        b.ui.set_Vq->setValue(0.7251);
        QCOMPARE(b.ui.set_Vq->text(), QStringLiteral("0.73 V"));
    }
    QLocale::setDefault(previous);
}

namespace {
// Wraps the texts of the form in brackets instead of translating them. A text that shows up
// without brackets did not go through the translation, which makes hard-coded strings easy to
// find.
class MarkingTranslator : public QTranslator
{
public:
    // Counts the texts that were answered, not the ones passed over.
    int calls = 0;
    // The base class counts as empty until a file is loaded. This one has its rule in code, so it
    // has to say otherwise.
    bool isEmpty() const override { return false; }
    QString translate(const char *context,
                      const char *source,
                      const char *disambiguation,
                      int) const override
    {
        // The generated code uses the name of the form's class as context. Texts from elsewhere,
        // such as Qt's own, get a null string, which tells Qt to go on with the source text.
        if (qstrcmp(context, "MainWindow") != 0 || disambiguation)
            return {};
        // translate() is const in the base class, so the counter has to be raised through a cast.
        // The translator in the test is not a const object, which makes the write permitted.
        ++const_cast<MarkingTranslator *>(this)->calls;
        return QStringLiteral("[%1]").arg(QString::fromUtf8(source));
    }
};
} // namespace

void TestForm::textsAreTranslatable()
{
    MarkingTranslator tr;
    // Installed before the form is built, because setupUi() fetches the texts while it runs. The
    // application does not take ownership; the object lives on this function's stack.
    QCoreApplication::installTranslator(&tr);
    {
        // The form goes away at the end of this block, before the translator is removed, so it is
        // not told of another language change.
        Built b;
        QCOMPARE(b.window.windowTitle(), QStringLiteral("[Kestrix]"));
        QCOMPARE(b.ui.tabWidget->tabText(2), QStringLiteral("[Photoncounting]"));
        QCOMPARE(b.ui.set_TimersTDCmode->itemText(1), QStringLiteral("[SPAD input]"));
        // The blank sits inside the brackets, so it is part of the translatable text and a
        // translation has to keep it.
        QCOMPARE(b.ui.set_Vq->suffix(), QStringLiteral("[ V]"));
        QCOMPARE(b.ui.actionQuit->text(), QStringLiteral("[Quit]"));
        QCOMPARE(b.ui.group_Counters->title(), QStringLiteral("[Control]"));
        QCOMPARE(b.ui.start_Counters->toolTip(), QStringLiteral("[Start the photoncounters]"));
        // The samples above cover one text of each kind. This lower bound catches a large part of
        // the form losing its translation, while leaving room for texts to come and go.
        QVERIFY2(tr.calls > 150, qPrintable(QString::number(tr.calls)));
    }
    QCoreApplication::removeTranslator(&tr);
}

// ---- handlers connected by object name ---------------------------------------------------

namespace {
// The full message as Qt words it, with the slot's signature at the end. The slot wants
// (double,bool) and the spin box offers valueChanged(double), so there is no match. It is compared
// exactly; renaming the slot or its parameters changes it.
const char kVexWarning[] = "QMetaObject::connectSlotsByName: No matching signal for "
                           "on_set_Vex_valueChanged(double,bool)";

// Every handler of the form: object name and signal.
const char *const kHandlers[][2] = {
    {"tabWidget", "currentChanged(int)"},
    {"tabWidget", "tabBarClicked(int)"},
    {"actionQuit", "triggered()"},
    {"actionHelp", "triggered()"},
    {"actionDisable_VDD", "triggered()"},
    {"actionCheck_updates", "triggered()"},
    {"actionDisable_fans", "triggered()"},
    {"actionToggle_histogram", "triggered()"},
    {"actionToggle_liveviewscale", "triggered()"},
    {"actionDisable_dummies", "triggered()"},
    {"actionToggle_liveviewline", "triggered()"},
    {"actionSet_path", "triggered()"},
    {"actionDisable_noise_correction", "triggered()"},
    {"actionCalibrate_breakdown", "triggered()"},
    {"actionToggle_darkmode", "triggered()"},
    {"actionSet_timeout", "triggered()"},
    {"actionCalibrate_noise", "triggered()"},
    {"box_CountersClassical", "clicked(bool)"},
    {"box_CountersScanning", "clicked(bool)"},
    {"set_CountersGatedStepSize", "editingFinished()"},
    {"box_CountersExtDwell", "stateChanged(int)"},
    {"box_CountersLive", "stateChanged(int)"},
    {"box_CountersImage", "stateChanged(int)"},
    {"box_CountersRaw", "stateChanged(int)"},
    {"start_Counters", "clicked()"},
    {"image_CountersText", "clicked()"},
    {"image_CountersPlay", "clicked()"},
    {"image_CountersSlider", "valueChanged(int)"},
    {"box_SpectrumLive", "clicked()"},
    {"box_SpectrumMeas", "clicked()"},
    {"set_SpectrumWavelengthMin", "valueChanged(int)"},
    {"set_SpectrumWavelengthMax", "valueChanged(int)"},
    {"start_Spectrum", "clicked()"},
    {"image_SpectrumPlay", "clicked()"},
    {"image_SpectrumSlider", "valueChanged(int)"},
    {"box_TimersHist", "clicked()"},
    {"box_TimersImage", "clicked()"},
    {"box_TimersRaw", "clicked()"},
    {"start_Timers", "clicked()"},
    {"histogram_TimersSlider", "valueChanged(int)"},
    {"image_TimersText", "clicked()"},
    {"image_TimersPlay", "clicked()"},
    {"image_TimersSlider", "valueChanged(int)"},
    {"start_TestUSB", "clicked()"},
    {"start_Pulse", "clicked()"},
    {"port_Server", "currentIndexChanged(int)"},
    {"set_Vq", "valueChanged(double)"},
    {"set_Vhold", "valueChanged(double)"},
    {"set_Vrecharge", "valueChanged(double)"},
    {"set_Vmono", "valueChanged(double)"},
    {"set_Vdrive", "valueChanged(int)"},
    {"save_Debug", "clicked()"},
    {"box_Gated", "stateChanged(int)"},
    {"slider_GatedWidth", "valueChanged(int)"},
    {"set_GatedWidth", "valueChanged(int)"},
    {"slider_GatedOffset", "valueChanged(int)"},
    {"set_GatedOffset", "valueChanged(int)"},
    {"button_CalibrateGateRatio", "clicked()"},
    {"newline_Mask", "returnPressed()"},
    {"save_Mask", "clicked()"},
    {"open_Mask", "clicked()"},
    {"reset_Mask", "clicked()"},
};

// The window's on_ slots that are no handlers of the form: connecting by name leaves them alone.
const QStringList kUnconnected
    = {QStringLiteral("on_set_Vex_valueChanged"), QStringLiteral("on_escape")};

// Builds the name that connection by name expects, which is also the key under which FormProbe
// counts. The parameter list is cut off: "tabWidget" with "currentChanged(int)" becomes
// "on_tabWidget_currentChanged".
QString slotFor(const QString &object, const QString &signal)
{
    return QStringLiteral("on_%1_%2").arg(object, signal.left(signal.indexOf('(')));
}
} // namespace

void TestForm::handlersByName()
{
    // Constructed but not yet built, so the messages of the connection step fall into the block
    // below.
    FormProbe probe;
    QStringList messages;
    {
        const testsupport::MessageLog log;
        probe.build();
        // Copied out because the log ends with the block, while the checks come after it.
        messages = log.lines();
    }

    // Building the form runs no handler (the connections are made last).
    QVERIFY2(probe.hits.isEmpty(), qPrintable(probe.hits.keys().join(' ')));
    // The one warning is for the excess-bias slot, which the window calls itself; on_escape,
    // with no object part in its name, draws none.
    QCOMPARE(messages, QStringList{QString::fromLatin1(kVexWarning)});

    // Every on_ slot of the probe is in the handler table, so none escapes the next test.
    QSet<QString> table;
    // The set also reveals duplicates, through the size check at the end of this test.
    for (const auto &h : kHandlers)
        table << slotFor(QString::fromLatin1(h[0]), QString::fromLatin1(h[1]));
    const QMetaObject *mo = probe.metaObject();
    // Starting at methodOffset() limits the walk to what FormProbe declares and skips the methods
    // inherited from QMainWindow. on_setTimeOutButton_clicked() is no slot and therefore does not
    // turn up.
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        const QString name = QString::fromLatin1(mo->method(i).name());
        if (name.startsWith(QLatin1String("on_")) && !kUnconnected.contains(name))
            QVERIFY2(table.contains(name), qPrintable(name));
    }
    // A row entered twice would collapse in the set and make it smaller than the table. Two rows
    // for one object are fine as long as the signals differ, as with tabWidget.
    QCOMPARE(table.size(), int(std::size(kHandlers)));
}

// Turns the handler table into rows named after the slot, so a failure names the handler that was
// not reached. A new handler needs a table entry and a slot in FormProbe.
void TestForm::handlersFireOnce_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("signal");
    for (const auto &h : kHandlers)
        QTest::newRow(qPrintable(slotFor(QString::fromLatin1(h[0]), QString::fromLatin1(h[1]))))
            << QString::fromLatin1(h[0]) << QString::fromLatin1(h[1]);
}

// Emits one signal directly through the meta-object and expects precisely its own handler to run.
// Emitting does not alter the widget: currentChanged(1) leaves the page as it is, so no follow-up
// signals blur the count.
void TestForm::handlersFireOnce()
{
    QFETCH(QString, object);
    QFETCH(QString, signal);
    FormProbe probe;
    probe.build();
    QObject *sender = probe.findChild<QObject *>(object);
    // Stops here if the form has no such object, since the next line uses the pointer.
    QVERIFY(sender);
    const QMetaObject *mo = sender->metaObject();
    // The lookup wants the normalized spelling and returns -1 for an unknown signal. "clicked()"
    // is found although the signal is declared with a bool, because moc also registers the form
    // without the defaulted argument.
    const int index = mo->indexOfSignal(QMetaObject::normalizedSignature(qPrintable(signal)));
    QVERIFY2(index >= 0, qPrintable(signal));
    const QMetaMethod m = mo->method(index);

    int i = 1;
    bool yes = true;
    double d = 1.5;
    // Stays false unless a signal was really invoked, so a row that matches no case below fails
    // instead of passing silently.
    bool ok = false;
    switch (m.parameterCount()) {
    case 0:
        // Invoking a signal emits it. With a direct call the handlers have finished when invoke()
        // returns, and the counters can be read without an event loop.
        ok = m.invoke(sender, Qt::DirectConnection);
        break;
    case 1:
        // The type has to match the declared parameter, or invoke() refuses the call. Int, bool
        // and double cover the signatures in kHandlers.
        switch (m.parameterType(0)) {
        case QMetaType::Int:
            ok = m.invoke(sender, Qt::DirectConnection, Q_ARG(int, i));
            break;
        case QMetaType::Bool:
            ok = m.invoke(sender, Qt::DirectConnection, Q_ARG(bool, yes));
            break;
        case QMetaType::Double:
            ok = m.invoke(sender, Qt::DirectConnection, Q_ARG(double, d));
            break;
        // A signal with another parameter type ends here with ok still false. Add a case for the
        // type when such a handler is entered in the table.
        default:
            break;
        }
        break;
    default:
        break;
    }
    QVERIFY(ok);
    const QString slot = slotFor(object, signal);
    // A value of 2 would mean the slot was connected twice, for example by name and once more by
    // hand.
    QCOMPARE(probe.hits.value(slot), 1);
    // Shows that no other handler ran along with it.
    QCOMPARE(probe.hits.size(), 1);
}

// Complements handlersFireOnce(): the widgets are operated, so the signals come from real changes
// of state.
void TestForm::realInteractions()
{
    FormProbe probe;
    probe.build();
    Ui::MainWindow &ui = probe.ui;

    // From here on each step has to change something, since setters stay silent when the value is
    // already there. Vq goes from 0.7 to 0.5, the gate width from 24 to 100, the port from index 0
    // to 4 and the page from 3 to 5.
    ui.start_Counters->click();
    ui.set_Vq->setValue(0.5);
    ui.set_GatedWidth->setValue(100);
    ui.port_Server->setCurrentIndex(4);
    ui.box_CountersLive->setChecked(true);
    ui.tabWidget->setCurrentIndex(5);
    ui.actionQuit->trigger();
    ui.box_CountersScanning->click();
    QCOMPARE(probe.hits.value("on_start_Counters_clicked"), 1);
    QCOMPARE(probe.hits.value("on_set_Vq_valueChanged"), 1);
    QCOMPARE(probe.hits.value("on_set_GatedWidth_valueChanged"), 1);
    QCOMPARE(probe.hits.value("on_port_Server_currentIndexChanged"), 1);
    // stateChanged() follows the state and so fires for setChecked(), where clicked() would not.
    QCOMPARE(probe.hits.value("on_box_CountersLive_stateChanged"), 1);
    QCOMPARE(probe.hits.value("on_tabWidget_currentChanged"), 1);
    QCOMPARE(probe.hits.value("on_actionQuit_triggered"), 1);
    QCOMPARE(probe.hits.value("on_box_CountersScanning_clicked"), 1);
    // Unchecking by the exclusive partner is no click on it.
    QCOMPARE(probe.hits.value("on_box_CountersClassical_clicked"), 0);
    // Eight actions, eight handlers. The number also shows that slider_GatedWidth did not follow
    // set_GatedWidth to 100: the form does not couple the two, or the slider's handler would be a
    // ninth entry.
    QCOMPARE(probe.hits.size(), 8);

    // A value set programmatically on the excess bias reaches no handler by itself.
    ui.set_Vex->setValue(5.0);
    // The value did change, from 6 to 5, so the signal was emitted and simply had no slot. value()
    // returns 0 for a missing key without adding one.
    QCOMPARE(probe.hits.value("on_set_Vex_valueChanged"), 0);
}

// The form file itself, as Designer reads it: the icons come from the resource file the form
// names (so Designer shows them, and the build carries them under the same paths), and every
// plain or custom widget in a layout is marked native, without which Designer takes it for a
// bare layout and drops the widget, its name and its properties when the form is saved.
void TestForm::fileAsDesignerReadsIt()
{
    // The macro is a string literal joined to the path at compile time, so the test reads the
    // source file and not a copy beside the binary.
    const QString formPath = QStringLiteral(KESTRIX_SOURCE_DIR "/ui/mainwindow.ui");
    QFile form(formPath);
    QVERIFY2(form.open(QIODevice::ReadOnly), qPrintable(formPath));
    QXmlStreamReader ui(&form);
    // Collected in one pass and judged afterwards, because the custom classes may be declared
    // later in the file than the widgets that use them.
    QStringList includes, iconsets, unmarked;
    QSet<QString> customClasses;
    QList<QPair<QString, QString>> icons; // resource attribute, path
    // Names of the elements currently open, outermost first. It tells where a tag stands, which
    // the reader alone does not.
    QStringList stack;
    while (!ui.atEnd()) {
        ui.readNext();
        if (ui.isStartElement()) {
            const QString tag = ui.name().toString();
            const QXmlStreamAttributes a = ui.attributes();
            // The tag is not on the stack yet, so the last entry is its parent.
            if (tag == QLatin1String("include") && stack.endsWith(QStringLiteral("resources")))
                includes << a.value(QLatin1String("location")).toString();
            if (tag == QLatin1String("iconset"))
                iconsets << a.value(QLatin1String("resource")).toString();
            // readElementText() reads past the closing tag, so this element must not be pushed: no
            // end event would come to remove it, and the stack would be one entry too deep from
            // then on.
            if (tag == QLatin1String("class") && stack.endsWith(QStringLiteral("customwidget")))
                customClasses << ui.readElementText();
            else
                stack << tag;
            // Now the tag has been pushed, so the parent is the second entry from the end. A
            // widget directly inside an item is one placed in a layout; pages and contents widgets
            // have another parent and are passed over.
            if (tag == QLatin1String("widget") && stack.size() > 1
                && stack.at(stack.size() - 2) == QLatin1String("item")
                && a.value(QLatin1String("native")) != QLatin1String("true"))
                unmarked << a.value(QLatin1String("class")).toString() + QLatin1Char(' ')
                                + a.value(QLatin1String("name")).toString();
        } else if (ui.isEndElement()) {
            // Keeps the stack in step with the closing tags.
            if (!stack.isEmpty())
                stack.removeLast();
        } else if (ui.isCharacters() && !ui.isWhitespace()) {
            // The icon's file, in the iconset and in its normal/active/... states.
            if (stack.contains(QStringLiteral("iconset")))
                icons << qMakePair(iconsets.last(), ui.text().toString().trimmed());
        }
    }
    // atEnd() also becomes true on a parse error. Without this check a broken file would look like
    // a short one with little in it to object to.
    QVERIFY2(!ui.hasError(), qPrintable(ui.errorString()));
    // Agrees with the classes in kInventory that are not Qt's own: IntensityBar, QCustomPlot and
    // GatedSim.
    QCOMPARE(customClasses.size(), 3);
    // Plain QWidget needs the mark as well, so it joins the set. Standard controls do not.
    customClasses << QStringLiteral("QWidget");
    // An entry is class, blank, name. "QPushButton start_Counters" yields QPushButton, which is
    // not in the set and passes; an unmarked QCustomPlot fails and is named in the message.
    for (const QString &widget : std::as_const(unmarked))
        QVERIFY2(!customClasses.contains(widget.section(QLatin1Char(' '), 0, 0)),
                 qPrintable(widget));

    QCOMPARE(includes.size(), 1);
    // The form gives the location relative to its own directory, so the path is resolved from
    // there and not from the working directory.
    const QString qrcPath = QFileInfo(formPath).dir().filePath(includes.first());
    QFile qrcFile(qrcPath);
    QVERIFY2(qrcFile.open(QIODevice::ReadOnly), qPrintable(qrcPath));
    QSet<QString> listed;
    QXmlStreamReader qrc(&qrcFile);
    // Belongs to the qresource element opened last and applies to the file elements that follow
    // it.
    QString prefix;
    while (!qrc.atEnd()) {
        qrc.readNext();
        if (!qrc.isStartElement())
            continue;
        if (qrc.name() == QLatin1String("qresource"))
            prefix = qrc.attributes().value(QLatin1String("prefix")).toString();
        else if (qrc.name() == QLatin1String("file")) {
            // The attributes are read before the text, because readElementText() moves the reader
            // on to the closing tag, which has none.
            const QString alias = qrc.attributes().value(QLatin1String("alias")).toString();
            const QString file = qrc.readElementText();
            // An alias replaces the file name in the resource path, as it does when rcc builds the
            // resources.
            const QString name = alias.isEmpty() ? file : alias;
            // cleanPath() removes doubled slashes, so the prefixes "/icons" and "/icons/" both
            // turn "a.svg" into ":/icons/a.svg".
            listed << QStringLiteral(":") + QDir::cleanPath(prefix + QLatin1Char('/') + name);
        }
    }
    // As with the form, an error would otherwise end the loop early and leave the list incomplete.
    QVERIFY2(!qrc.hasError(), qPrintable(qrc.errorString()));

    // Without an icon set the loop below would have nothing to check and the test would pass for
    // no reason.
    QVERIFY(!iconsets.isEmpty());
    // An icon set can name its file several times, once per state and once as its own text, so
    // there may be more paths than sets, but not fewer.
    QVERIFY(icons.size() >= iconsets.size());
    for (const auto &[resource, path] : std::as_const(icons)) {
        // The resource named by the icon must be spelled exactly like the form's single include.
        QCOMPARE(resource, includes.first());
        // First the resource list must contain the path, then the file must be present in the
        // running binary. The second check fails if the resource file is correct but was not built
        // in.
        QVERIFY2(listed.contains(path), qPrintable(path));
        QVERIFY2(QFile::exists(path), qPrintable(path)); // in the program's resources
    }
}

// Creates the application object that widgets need before any of them is constructed, then runs
// the slots of TestForm.
QTEST_MAIN(TestForm)
#include "tst_form.moc"
