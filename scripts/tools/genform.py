#!/usr/bin/env python3
"""Writes ui/mainwindow.ui, the Designer form of the main window, from the tables below.

The form is committed; run this after changing a table:  scripts/tools/genform.py
Every object, layout and spacer gets an explicit name; properties are written in the order
Designer uses (decimals and ranges before values), so uic's setters never clamp early.
"""
import os
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.normpath(os.path.join(HERE, "..", "..", "ui", "mainwindow.ui"))


# ---- property values ---------------------------------------------------------------------
class Enum(str):
    pass


class Set(str):
    pass


class NoTr(str):
    pass


class Size(tuple):
    def __new__(cls, w, h):
        return super().__new__(cls, (w, h))


class Rect(tuple):
    def __new__(cls, x, y, w, h):
        return super().__new__(cls, (x, y, w, h))


class SP:
    def __init__(self, h, v, hs=0, vs=0):
        self.h, self.v, self.hs, self.vs = h, v, hs, vs


class Icon:
    def __init__(self, off, on=None):
        self.off, self.on = off, on


class Dyn:
    """A property without a standard setter (written with setProperty)."""

    def __init__(self, value):
        self.value = value


def value_element(value):
    if isinstance(value, bool):
        e = ET.Element("bool")
        e.text = "true" if value else "false"
    elif isinstance(value, int):
        e = ET.Element("number")
        e.text = str(value)
    elif isinstance(value, float):
        e = ET.Element("double")
        e.text = repr(value)
    elif isinstance(value, Enum):
        e = ET.Element("enum")
        e.text = str(value)
    elif isinstance(value, Set):
        e = ET.Element("set")
        e.text = str(value)
    elif isinstance(value, NoTr):
        e = ET.Element("string", notr="true")
        e.text = str(value) or None
    elif isinstance(value, str):
        e = ET.Element("string")
        e.text = value or None
    elif isinstance(value, Size):
        e = ET.Element("size")
        ET.SubElement(e, "width").text = str(value[0])
        ET.SubElement(e, "height").text = str(value[1])
    elif isinstance(value, Rect):
        e = ET.Element("rect")
        for tag, v in zip(("x", "y", "width", "height"), value):
            ET.SubElement(e, tag).text = str(v)
    elif isinstance(value, SP):
        e = ET.Element("sizepolicy", hsizetype=value.h, vsizetype=value.v)
        ET.SubElement(e, "horstretch").text = str(value.hs)
        ET.SubElement(e, "verstretch").text = str(value.vs)
    elif isinstance(value, Icon):
        e = ET.Element("iconset")
        ET.SubElement(e, "normaloff").text = value.off
        if value.on:
            ET.SubElement(e, "normalon").text = value.on
    else:
        raise TypeError(repr(value))
    return e


def add_props(el, props):
    for name, value in props:
        p = ET.SubElement(el, "property", name=name)
        if isinstance(value, Dyn):
            p.set("stdset", "0")
            value = value.value
        p.append(value_element(value))


# ---- tree builders ----------------------------------------------------------------------
NAMES = set()


def claim(name):
    if name in NAMES:
        sys.exit("duplicate object name " + name)
    NAMES.add(name)
    return name


def P(**kw):
    return list(kw.items())


def W(cls, name, props=(), layout=None, children=(), attrs=(), items=()):
    el = ET.Element("widget", {"class": cls, "name": claim(name)})
    for aname, avalue in attrs:
        a = ET.SubElement(el, "attribute", name=aname)
        a.append(value_element(avalue))
    add_props(el, props)
    for text in items:
        it = ET.SubElement(el, "item")
        add_props(it, [("text", text)])
    if layout is not None:
        el.append(layout)
    for c in children:
        el.append(c)
    return el


def margins(m):
    """m: a number for all four, or a dict with left/top/right/bottom."""
    if m is None:
        return []
    if isinstance(m, int):
        m = dict(left=m, top=m, right=m, bottom=m)
    return [(side + "Margin", m[side]) for side in ("left", "top", "right", "bottom") if side in m]


def L(cls, name, items, spacing=None, m=None, constraint=None, stretch=None):
    el = ET.Element("layout", {"class": cls, "name": claim(name)})
    if stretch:
        el.set("stretch", stretch)
    props = []
    if constraint:
        props.append(("sizeConstraint", Enum("QLayout::" + constraint)))
    if spacing is not None:
        props.append(("spacing", spacing))
    props += margins(m)
    add_props(el, props)
    for item in items:
        if isinstance(item, tuple):  # grid cell
            (row, col), child = item
            it = ET.SubElement(el, "item", row=str(row), column=str(col))
        else:
            child = item
            it = ET.SubElement(el, "item")
        it.append(child)
    return el


def HB(name, items, **kw):
    return L("QHBoxLayout", name, items, **kw)


def VB(name, items, **kw):
    return L("QVBoxLayout", name, items, **kw)


def GRID(name, items, **kw):
    return L("QGridLayout", name, items, **kw)


SPACERS = {"Horizontal": 0, "Vertical": 0}


def spacer(orient, w, h, kind):
    SPACERS[orient] += 1
    n = SPACERS[orient]
    base = "horizontalSpacer" if orient == "Horizontal" else "verticalSpacer"
    el = ET.Element("spacer", name=claim(base if n == 1 else "%s_%d" % (base, n)))
    add_props(el, [("orientation", Enum("Qt::" + orient)),
                   ("sizeType", Enum("QSizePolicy::" + kind)),
                   ("sizeHint", Dyn(Size(w, h)))])
    return el


def HS(w, h, kind="Expanding"):
    return spacer("Horizontal", w, h, kind)


def VS(w, h, kind="Expanding"):
    return spacer("Vertical", w, h, kind)


# ---- conventions shared by the pages ----------------------------------------------------
MAXSIZE = 16777215
RIGHT = Set("Qt::AlignRight|Qt::AlignTrailing|Qt::AlignVCenter")
CENTER = Set("Qt::AlignCenter")


def spin(cls, name, lo, hi, step=None, dec=None, val=None, flags="", sp=None, suffix=None,
         prefix=None, tip=None, extra=()):
    """flags: f frameless, n nearest, t no tracking, T tracking on, a accelerated, r right,
    g read-only display without buttons."""
    props = []
    if sp:
        props.append(("sizePolicy", sp))
    props += list(extra)
    if tip:
        props.append(("toolTip", tip))
    if "f" in flags:
        props.append(("frame", False))
    if "r" in flags:
        props.append(("alignment", RIGHT))
    if "g" in flags:
        props.append(("readOnly", True))
        props.append(("buttonSymbols", Enum("QAbstractSpinBox::NoButtons")))
    if "a" in flags:
        props.append(("accelerated", True))
    if "n" in flags:
        props.append(("correctionMode", Enum("QAbstractSpinBox::CorrectToNearestValue")))
    if "t" in flags:
        props.append(("keyboardTracking", False))
    if "T" in flags:
        props.append(("keyboardTracking", True))
    if "s" in flags:
        props.append(("showGroupSeparator", Dyn(True)))
    if prefix is not None:
        props.append(("prefix", prefix))
    if suffix is not None:
        props.append(("suffix", suffix))
    if cls == "QDoubleSpinBox":
        if dec is not None:
            props.append(("decimals", dec))
        props += [("minimum", float(lo)), ("maximum", float(hi))]
        if step is not None:
            props.append(("singleStep", float(step)))
        props.append(("value", float(lo if val is None else val)))
    else:
        props += [("minimum", lo), ("maximum", hi)]
        if step is not None:
            props.append(("singleStep", step))
        props.append(("value", lo if val is None else val))
    return W(cls, name, props)


def label(name, text="", sp=None, extra=()):
    props = []
    if sp:
        props.append(("sizePolicy", sp))
    props += list(extra)
    props.append(("text", text))
    return W("QLabel", name, props)


def check(name, text, tip=None, extra=()):
    props = list(extra)
    if tip:
        props.append(("toolTip", tip))
    props.append(("text", text))
    return W("QCheckBox", name, props)


def radio(name, text, checked=False, tip=None, group=None):
    props = []
    if tip:
        props.append(("toolTip", tip))
    props.append(("text", text))
    props.append(("checked", checked))
    attrs = []
    if group:
        props.append(("autoExclusive", False))
        attrs.append(("buttonGroup", NoTr(group)))
    return W("QRadioButton", name, props, attrs=attrs)


def start_button(name, size, tip):
    return W("QPushButton", name, P(minimumSize=Size(size, size), maximumSize=Size(size, size),
                                    toolTip=tip, text="", iconSize=Size(size, size)))


def text_list(name, sp, elide=False, extra=(), drop_action=None):
    props = [("sizePolicy", sp)] + list(extra) + P(
        frameShape=Enum("QFrame::NoFrame"),
        autoScroll=False,
        editTriggers=Set("QAbstractItemView::NoEditTriggers"),
        showDropIndicator=Dyn(False))
    if drop_action:
        props.append(("defaultDropAction", Enum(drop_action)))
    props.append(("selectionMode", Enum("QAbstractItemView::NoSelection")))
    if elide:
        props.append(("textElideMode", Enum("Qt::ElideNone")))
    props += P(layoutMode=Enum("QListView::Batched"), uniformItemSizes=True)
    return W("QListView", name, props)


def control_column(page, dummy, dummy_extra, contents_geometry, contents_layout, start_row,
                   start_spacer, start_tip, bar, column_layout):
    """The left column of a measurement page: control group box, spacer and intensity bar."""
    group = W("QGroupBox", "group_" + page, P(
        sizePolicy=SP("Maximum", "Maximum"), title="Control", alignment=CENTER),
        layout=VB(column_layout[1], [
            label("label_%sDummy" % page, dummy, sp=SP("Fixed", "Fixed"),
                  extra=[("maximumSize", Size(MAXSIZE, 0))] + list(dummy_extra)),
            W("QScrollArea", "scroll_" + page, P(
                sizePolicy=SP("Expanding", "Minimum"),
                frameShape=Enum("QFrame::NoFrame"),
                verticalScrollBarPolicy=Enum("Qt::ScrollBarAsNeeded"),
                horizontalScrollBarPolicy=Enum("Qt::ScrollBarAlwaysOff"),
                sizeAdjustPolicy=Enum("QAbstractScrollArea::AdjustToContents"),
                widgetResizable=True,
                alignment=Set("Qt::AlignLeading|Qt::AlignLeft|Qt::AlignTop")),
                children=[W("QWidget", "scroll_%sWidgets" % page, P(
                    geometry=Rect(0, 0, *contents_geometry),
                    sizePolicy=SP("Expanding", "Expanding")), layout=contents_layout)]),
            VS(20, 10, "Fixed"),
            HB(start_row, [start_button("start_" + page, 40, start_tip), start_spacer],
               spacing=6),
        ], spacing=2, m=6))
    return VB(column_layout[0], [
        group,
        VS(20, 4),
        W("IntensityBar", bar, P(sizePolicy=SP("Preferred", "Preferred"),
                                 minimumSize=Size(10, 10))),
    ], spacing=0)


def image_title(name):
    return W("QPushButton", name, P(sizePolicy=SP("Minimum", "Preferred"),
                                    minimumSize=Size(5, 5), text="", flat=True))


def image_play(name, tip=None):
    props = [("sizePolicy", SP("Fixed", "Fixed"))]
    if tip:
        props.append(("toolTip", tip))
    props += P(text="", icon=Icon(":/Play.svg"))
    return W("QPushButton", name, props)


def image_slider(name, vertical=False, extra=()):
    return W("QSlider", name, list(extra) + P(
        pageStep=1, orientation=Enum("Qt::Vertical" if vertical else "Qt::Horizontal")))


def image_label(name, sp, minimum=None):
    props = [("sizePolicy", sp)]
    if minimum:
        props.append(("minimumSize", minimum))
    props += P(text="", alignment=CENTER)
    return W("QLabel", name, props)


def xy_row(layout, page, axis, tip):
    return HB(layout, [
        HS(2, 20),
        label("label_%s%selements" % (page, axis), axis + ":"),
        HS(2, 20),
        spin("QSpinBox", "set_%s%selements" % (page, axis), 1, 8192, val=128, flags="fnt", tip=tip),
    ], spacing=6)


# ---- page 0 and 1 -----------------------------------------------------------------------
def page_menu():
    return W("QWidget", "tabMenu", attrs=[("icon", Icon(":/Menu.svg")), ("title", ""),
                                          ("toolTip", "File menu")],
             layout=HB("horizontalLayout", [W("QWidget", "sizeChecker")], spacing=0, m=0))


def page_live():
    return W("QWidget", "tabLive", P(sizePolicy=SP("Minimum", "Minimum")),
             attrs=[("icon", Icon(":/LiveView.svg")), ("title", "Live view"),
                    ("toolTip", "Live view from the sensor")],
             layout=VB("verticalLayout_21", [
                 W("IntensityBar", "liveview", P(sizePolicy=SP("Expanding", "Expanding")))],
                 spacing=0, m=dict(left=0, top=9, right=0, bottom=9)))


# ---- page 2: photon counting ------------------------------------------------------------
def page_count():
    gating = W("QWidget", "group_CountersGating", layout=VB("verticalLayout_23", [
        label("label_CountersGateSteps", "Gate steps"),
        spin("QSpinBox", "set_CountersGatedSteps", 1, 8191, val=1, flags="ft",
             sp=SP("Minimum", "Preferred")),
        VS(20, 10, "Fixed"),
        label("label_CountersGateStepSize", "Gate step size"),
        spin("QDoubleSpinBox", "set_CountersGatedStepSize", 0, 10000, step=1, dec=1, val=0,
             flags="fnt", suffix=" ps"),
        VS(20, 10, "Fixed"),
    ], spacing=0, m=0))
    scanning = W("QWidget", "group_CountersScanning", P(sizePolicy=SP("Preferred", "Maximum")),
                 layout=VB("verticalLayout_6", [
                     label("label_CountersArrayElements", "Array elements",
                           sp=SP("Preferred", "Maximum")),
                     xy_row("horizontalLayout_5", "Counters", "X", "Pixels per line"),
                     xy_row("horizontalLayout_6", "Counters", "Y", "Lines per frame"),
                     VS(20, 10, "Fixed"),
                     check("box_CountersExtDwell", "Ext. dwell clk",
                           tip="Use the external dwell clock, otherwise the integration time "
                               "is set as dwell time"),
                     check("box_CountersExtFrame", "Ext. frame clk"),
                     check("box_CountersLive", "Live view"),
                     check("box_CountersImage", "Image", tip="Enable the image functionality"),
                     check("box_CountersRaw", "Raw data", tip="Store the raw counts"),
                 ], spacing=0, m=0, constraint="SetMaximumSize"))
    contents = VB("verticalLayout_22", [
        VB("verticalLayout_19", [
            radio("box_CountersClassical", "Classical", checked=True),
            radio("box_CountersScanning", "Scanning"),
        ], spacing=0, m=dict(left=0, top=0, bottom=6), constraint="SetMaximumSize"),
        label("label_CountersIntegrationTime", "Integration time"),
        spin("QDoubleSpinBox", "set_CountersIntegrationTimeClassical", 0.001, 2400, step=0.1,
             dec=3, val=10, flags="fant", suffix=" ms"),
        spin("QDoubleSpinBox", "set_CountersIntegrationTimeScanning", 1.8, 200, step=1, dec=2,
             val=10, flags="fant", suffix=" us"),
        VS(20, 10, "Fixed"),
        label("label_CountersFrames", "Frames"),
        spin("QSpinBox", "set_CountersFrames", 1, 100000000, val=1, flags="fnt",
             sp=SP("Minimum", "Preferred"), tip="Number of frames to acquire in scanning mode"),
        VS(20, 10, "Fixed"),
        gating,
        scanning,
        check("box_CountersSave", "Save", tip="Directly save the photoncounters data",
              extra=[("enabled", True)]),
        VS(20, 2),
    ], spacing=2, m=0, constraint="SetMinAndMaxSize")
    column = control_column("Counters", "-x-x-x-x-x-x-x-x-x-x-x-", [], (111, 489), contents,
                            "horizontalLayout_7", HS(1, 20), "Start the photoncounters",
                            "liveview_Counters", ("verticalLayout", "verticalLayout_3"))
    splitter = W("QSplitter", "splitter_Counters", P(
        sizePolicy=SP("Expanding", "Expanding"), orientation=Enum("Qt::Horizontal")), children=[
        W("QWidget", "data_Counters", P(sizePolicy=SP("Expanding", "Expanding", vs=1)),
          layout=VB("verticalLayout_15", [
              text_list("listField_Counters", SP("Expanding", "Expanding", hs=2), elide=True),
              HB("horizontalLayout_28", [label("label_CountersLiveCounts")], spacing=6),
          ], spacing=2, m=0)),
        W("QWidget", "group_CountersImage", P(sizePolicy=SP("Maximum", "Preferred"),
                                              minimumSize=Size(5, 0)),
          layout=VB("verticalLayout_17", [
              image_title("image_CountersText"),
              HB("horizontalLayout_23", [
                  image_play("image_CountersPlay", "Play through the frame sequence"),
                  image_slider("image_CountersSlider"),
                  label("image_CountersFrame"),
              ], spacing=6),
              image_label("image_Counters", SP("Maximum", "Expanding", hs=3), Size(5, 50)),
          ], spacing=0, m=0)),
    ])
    curves = W("QWidget", "group_CountersCurves", layout=VB("verticalLayout_25", [
        W("QCustomPlot", "curves_Counters", P(sizePolicy=SP("Expanding", "Preferred")))],
        spacing=0, m=0))
    return W("QWidget", "tabCount", P(sizePolicy=SP("Minimum", "Minimum")),
             attrs=[("icon", Icon(":/Count.svg")), ("title", "Photoncounting"),
                    ("toolTip", "Read raw photoncounters")],
             layout=HB("horizontalLayout_3", [column, splitter, curves], spacing=6, m=11))


# ---- page 3: spectral view --------------------------------------------------------------
def page_spectrum():
    contents = VB("verticalLayout_221", [
        VB("verticalLayout_191", [
            radio("box_SpectrumLive", "Live view", checked=True),
            radio("box_SpectrumMeas", "Measurement"),
        ], spacing=0, m=dict(left=0, top=0, bottom=6), constraint="SetMaximumSize"),
        label("label_SpectrumIntegrationTime", "Integration time"),
        spin("QDoubleSpinBox", "set_SpectrumIntegrationTime", 0.001, 120, step=0.1, dec=3,
             val=10, flags="fnt", suffix=" ms"),
        VS(20, 10, "Fixed"),
        label("label_SpectrumFrames", "Frames"),
        spin("QSpinBox", "set_SpectrumFrames", 1, 1000, val=1, flags="fnt",
             sp=SP("Minimum", "Preferred")),
        VS(20, 10, "Fixed"),
        label("label_SpectrumWavelengths", "Wavelength min-max"),
        HB("horizontalLayout_35", [
            spin("QSpinBox", "set_SpectrumWavelengthMin", 100, 1500, val=100, flags="fnt",
                 suffix=" nm", extra=[("maximumSize", Size(90, MAXSIZE))]),
            spin("QSpinBox", "set_SpectrumWavelengthMax", 100, 1500, val=800, flags="fnt",
                 suffix=" nm", extra=[("maximumSize", Size(90, MAXSIZE))]),
        ], spacing=6),
        VS(20, 10, "Fixed"),
        check("box_SpectrumSave", "Save", tip="Directly save the spectral data",
              extra=[("enabled", True)]),
        VS(20, 2),
    ], spacing=2, m=0, constraint="SetMinAndMaxSize")
    column = control_column("Spectrum", "-x-x-x-x-x-x-x-x-x-x-x-x-x-x-",
                            [("textFormat", Enum("Qt::PlainText"))], (162, 243), contents,
                            "horizontalLayout_71", HS(1, 20), "Start a spectral measurement",
                            "liveview_Spectrum", ("verticalLayout1", "verticalLayout_31"))
    splitter = W("QSplitter", "splitter_Spectrum", P(
        sizePolicy=SP("Expanding", "Expanding"), orientation=Enum("Qt::Horizontal")), children=[
        W("QWidget", "data_Spectrum", P(sizePolicy=SP("Expanding", "Expanding", vs=1)),
          layout=VB("verticalLayout_151", [
              W("QCustomPlot", "plot_Spectrum", P(sizePolicy=SP("Preferred", "Expanding"))),
              HB("horizontalLayout_281", [label("label_SpectrumLiveCounts")], spacing=6),
          ], spacing=2, m=0)),
        W("QWidget", "group_SpectrumImage", P(sizePolicy=SP("Maximum", "Preferred"),
                                              minimumSize=Size(5, 0)),
          layout=VB("verticalLayout_171", [
              image_title("image_SpectrumText"),
              HB("horizontalLayout_231", [
                  image_play("image_SpectrumPlay", "Play through the frame sequence"),
                  HS(20, 20),
                  label("image_SpectrumFrame"),
              ], spacing=6),
              HB("horizontalLayout_36", [
                  image_slider("image_SpectrumSlider", vertical=True, extra=P(
                      sizePolicy=SP("Fixed", "Fixed"), minimumSize=Size(0, 50))),
                  image_label("image_Spectrum", SP("Maximum", "Expanding", hs=3), Size(5, 50)),
              ], spacing=6, m=dict(bottom=20)),
          ], spacing=0, m=0)),
    ])
    return W("QWidget", "tabSpectrum", P(sizePolicy=SP("Minimum", "Minimum")),
             attrs=[("icon", Icon(":/Spectrum.svg")), ("title", "Spectral view"),
                    ("toolTip", "Display data on a spectral graph")],
             layout=HB("horizontalLayout_31", [column, splitter], spacing=6, m=11))


# ---- page 4: timestamping ---------------------------------------------------------------
def page_time():
    tdc = W("QWidget", "group_TimersTDC", P(sizePolicy=SP("Preferred", "Maximum")),
            layout=VB("verticalLayout_4", [
                label("label_TimersTDCmode", "TDC setting"),
                W("QComboBox", "set_TimersTDCmode", P(
                    sizePolicy=SP("Ignored", "Preferred"), minimumSize=Size(10, 0),
                    toolTip="Set the input mode of the TDCs", currentIndex=0, maxVisibleItems=8,
                    frame=True), items=["Calibrate", "SPAD input", "Align pixels"]),
                VS(20, 5),
                VS(20, 5, "Fixed"),
                radio("box_TimersHist", "Histogram", tip="Enable the histogram functionality",
                      group="group_TimersBoxes"),
                spin("QSpinBox", "set_TimersHistStep", 10, 1000, val=10, flags="fnt",
                     suffix=" ps"),
                check("box_TimersHistSplit", "Split dwells", tip="Split the histograms per dwell"),
            ], spacing=0, m=0, constraint="SetMaximumSize"))
    array = W("QWidget", "group_TimersArray", layout=VB("verticalLayout_8", [
        label("label_TimersArrayElements", "Array elements", sp=SP("Preferred", "Maximum")),
        xy_row("horizontalLayout_500", "Timers", "X", "Pixels per line"),
        xy_row("horizontalLayout_600", "Timers", "Y", "Lines per frame"),
    ], spacing=0, m=0))
    contents = VB("verticalLayout_24", [
        label("label_TimersIntegrationTime", "Integration time"),
        spin("QDoubleSpinBox", "set_TimersIntegrationTime", 0, 1000000, step=1, dec=3, val=100,
             flags="fant", suffix=" ms"),
        VS(20, 5, "Fixed"),
        tdc,
        radio("box_TimersImage", "Image",
              tip="Generate an intensity image from the timestamping data. Requires "
                  "frame/line/dwell clocks", group="group_TimersBoxes"),
        array,
        radio("box_TimersRaw", "Raw data", tip="Store the raw timing data",
              group="group_TimersBoxes"),
        VS(20, 2),
    ], spacing=2, m=0, constraint="SetMinAndMaxSize")
    column = control_column("Timers", "-x-x-x-x-x-x-x-x-x-x-x-", [], (128, 280), contents,
                            "horizontalLayout_8", HS(10, 20), "Start the timers",
                            "liveview_Timers", ("verticalLayout_14", "verticalLayout_5"))
    histogram_split = W("QSplitter", "splitter_TimersHistogram", P(
        sizePolicy=SP("Expanding", "Expanding"), orientation=Enum("Qt::Vertical")), children=[
        W("QWidget", "data_Timers", P(sizePolicy=SP("Expanding", "Expanding", vs=1)),
          layout=VB("verticalLayout_152", [
              text_list("listField_Timers", SP("Expanding", "Expanding", vs=1), elide=True),
              HB("horizontalLayout_282", [label("label_TimersLiveCounts")], spacing=6),
          ], spacing=2, m=0)),
        W("QWidget", "histogram_Timers", P(sizePolicy=SP("Expanding", "Expanding", vs=3)),
          layout=VB("verticalLayout_153", [
              W("QSlider", "histogram_TimersSlider", P(
                  sizePolicy=SP("Expanding", "Preferred"), maximum=0,
                  orientation=Enum("Qt::Horizontal"), invertedAppearance=False,
                  invertedControls=False, tickPosition=Enum("QSlider::NoTicks"),
                  tickInterval=1)),
              W("QCustomPlot", "histogram_TimersPlot", P(
                  sizePolicy=SP("Expanding", "Expanding"), minimumSize=Size(10, 10))),
          ], spacing=2, m=0)),
        W("QPushButton", "example_Timers", P(
            enabled=False, sizePolicy=SP("Expanding", "Expanding"), text="", flat=True)),
    ])
    image = W("QWidget", "group_TimersImage", layout=VB("verticalLayout_18", [
        image_title("image_TimersText"),
        HB("horizontalLayout_24", [
            image_play("image_TimersPlay"),
            image_slider("image_TimersSlider"),
            label("image_TimersFrame"),
        ], spacing=6),
        image_label("image_Timers", SP("Minimum", "Expanding")),
    ], spacing=0, m=0))
    splitter = W("QSplitter", "splitter_TimersImage", P(orientation=Enum("Qt::Horizontal")),
                 children=[histogram_split, image])
    return W("QWidget", "tabTime", P(sizePolicy=SP("Minimum", "Minimum"), accessibleName="tab1"),
             attrs=[("icon", Icon(":/Hist.svg")), ("title", "Timestamping"),
                    ("toolTip", "Read raw photon timestamps")],
             layout=HB("horizontalLayout_2", [column, splitter], spacing=6, m=11))


# ---- page 5: settings -------------------------------------------------------------------
def upper_group(name, title, stretch, min_height, layout):
    return W("QGroupBox", name, P(sizePolicy=SP("MinimumExpanding", "MinimumExpanding",
                                                hs=stretch),
                                  minimumSize=Size(0, min_height), title=title), layout=layout)


def pair(quantity, text, field, label_sp=None, top0=False, rich=False):
    extra = [("textFormat", Enum("Qt::RichText"))] if rich else []
    m = dict(top=0) if top0 else None
    return HB("horizontalLayout_" + quantity, [
        label("label_" + quantity, text, sp=label_sp or SP("Expanding", "Preferred"),
              extra=extra),
        field,
    ], spacing=6, m=m)


def voltage(name, lo, hi, step, dec, val, tracking):
    return spin("QDoubleSpinBox", "set_" + name, lo, hi, step=step, dec=dec, val=val,
                flags="fnr" + ("T" if tracking else "t"), sp=SP("Expanding", "Fixed"),
                prefix="", suffix=" V")


def display(name, lo, hi, suffix, step=None, val=None, prefix=False):
    return spin("QDoubleSpinBox", "get_" + name, lo, hi, step=step, dec=1, val=val, flags="fgr",
                sp=SP("Expanding", "Fixed"), suffix=suffix, prefix="" if prefix else None)


def page_settings():
    usb = upper_group("group_USBstatus", "Status USB", 1, 100, HB("horizontalLayout_9", [
        HS(10, 20),
        label("status_OnOff", sp=SP("Preferred", "Preferred")),
        HS(10, 20),
        VB("verticalLayout_7", [
            VS(20, 5),
            label("label_OnOff", "Not connected", sp=SP("Minimum", "Minimum"),
                  extra=[("alignment", CENTER)]),
            VS(20, 5),
        ], spacing=6, m=4),
        HS(10, 20),
    ], spacing=3, m=dict(left=4, top=4, right=2, bottom=4)))
    test = upper_group("group_TestUSB", "Test USB", 2, 100, VB("verticalLayout_9", [
        HB("horizontalLayout_12", [
            label("label_TestUSBmode", "Test mode", sp=SP("Expanding", "Minimum")),
            W("QComboBox", "set_TestUSBmode", P(sizePolicy=SP("Expanding", "Minimum"),
                                                currentIndex=0, maxVisibleItems=8, frame=True),
              items=["Counter"]),
        ]),
        HB("horizontalLayout_13", [
            label("label_TestUSBbytes", "Data amount", sp=SP("Expanding", "Minimum")),
            spin("QSpinBox", "set_TestUSBbytes", 1, 200, step=1, val=10, flags="fnr",
                 sp=SP("Expanding", "Minimum"), suffix=" MB"),
        ]),
        HB("horizontalLayout_14", [
            HS(40, 20),
            start_button("start_TestUSB", 30, "Test USB connection bandwidth"),
        ]),
    ], spacing=6, m=11))
    pulse = upper_group("group_Pulse", "Pulse characterization", 2, 100, HB("horizontalLayout_20", [
        VB("verticalLayout_11", [
            HB("horizontalLayout_17", [
                label("label_PulseSPAD", "Select SPAD", sp=SP("Minimum", "Minimum")),
                spin("QSpinBox", "set_PulseSPAD", 0, 319, val=0, flags="fnr"),
            ]),
            HB("horizontalLayout_18", [
                label("label_PulseMode", "Pulse mode", sp=SP("Minimum", "Minimum")),
                W("QComboBox", "set_PulseMode", P(sizePolicy=SP("Minimum", "Minimum"),
                                                  currentIndex=0, maxVisibleItems=8,
                                                  frame=True), items=["Width", "Distance"]),
            ]),
            HB("horizontalLayout_19", [
                label("label_PulseIntegrationTime", "Integration time",
                      sp=SP("Minimum", "Minimum")),
                spin("QSpinBox", "set_PulseIntegrationTime", 1, 80, val=50, flags="fnr",
                     sp=SP("Minimum", "Fixed"), suffix=" ms"),
            ]),
        ], spacing=6),
        VB("verticalLayout_12", [
            VS(20, 40),
            start_button("start_Pulse", 30, "Start pulse measurement"),
        ], spacing=6),
    ], spacing=6, m=11))
    server = upper_group("group_Server", "Command server", 1, 90, HB("horizontalLayout_21", [
        HS(10, 20),
        label("status_Server", sp=SP("Preferred", "Preferred")),
        HS(10, 20),
        VB("verticalLayout_121", [
            VS(20, 5),
            label("label_Server", "Server unavailable", sp=SP("Minimum", "Minimum")),
            W("QComboBox", "port_Server",
              items=["9999", "9998", "9997", "9996", "9995", "9994", "9993", "9992", "9991",
                     "9990"]),
            label("port_ServerExt", "9999", extra=[("alignment", CENTER)]),
            VS(20, 5),
        ], spacing=6, m=dict(left=0)),
        HS(10, 20),
    ], spacing=6, m=11))

    lower = SP("MinimumExpanding", "MinimumExpanding")
    voltages = W("QGroupBox", "group_Voltages", P(sizePolicy=lower, title="Operating voltages"),
                 layout=GRID("gridLayout_5", [
                     ((0, 0), pair("Vq", "V<sub>q</sub>",
                                   voltage("Vq", 0, 0.8, 0.025, 2, 0.7, True), rich=True)),
                     ((0, 1), pair("Vhold", "V<sub>hold</sub>",
                                   voltage("Vhold", 0, 0.9, 0.025, 2, 0.5, True), rich=True)),
                     ((0, 2), pair("Vmono", "V<sub>mono</sub>",
                                   voltage("Vmono", 0.5, 1.8, 0.1, 2, 1.6, True), rich=True)),
                     ((1, 0), pair("Vex", "V<sub>ex</sub>",
                                   voltage("Vex", 4.0, 7.0, 0.1, 1, 6.0, False), rich=True)),
                     ((1, 1), pair("Vrecharge", "V<sub>recharge</sub>",
                                   voltage("Vrecharge", 0, 0.4, 0.025, 2, 0.25, True),
                                   rich=True)),
                     ((1, 2), pair("Vdrive", "V<sub>drive</sub>",
                                   spin("QSpinBox", "set_Vdrive", 0, 1, val=1, flags="f"),
                                   rich=True)),
                 ], spacing=6, m=11))
    celsius = " \u00b0C"
    temps = W("QGroupBox", "group_Temps", P(sizePolicy=lower, title="Operating temperatures"),
              layout=GRID("gridLayout_3", [
                  ((0, 0), pair("TempFPGAmaster", "FPGA master",
                                display("TempFPGAmaster", 10, 120, celsius, 0.1, 10, True))),
                  ((0, 1), pair("TempMainPCB", "Main PCB",
                                display("TempMainPCB", 10, 120, celsius, 0.1, 10, True))),
                  ((0, 2), pair("TempPeltier", "Peltier",
                                display("TempPeltier", -10, 120, celsius, 0.1, 10, True),
                                label_sp=SP("Expanding", "Minimum"), top0=True)),
                  ((0, 3), pair("DewPoint", "Dew point",
                                display("DewPoint", -10, 120, celsius, 0.1, 10, True),
                                label_sp=SP("Expanding", "Minimum"), top0=True)),
                  ((1, 0), pair("TempFPGAslave", "FPGA slave",
                                display("TempFPGAslave", 10, 120, celsius))),
                  ((1, 1), pair("TempChipPCB", "Chip PCB",
                                display("TempChipPCB", 10, 120, celsius))),
                  ((1, 2), pair("HumidityPCB", "Humidity",
                                display("HumidityPCB", 1, 99, " %"), top0=True)),
                  ((1, 3), pair("HumidityMax", "Max. humidity",
                                display("HumidityMax", 1, 99, " %"), top0=True)),
              ], spacing=6, m=11))
    freqs = W("QGroupBox", "group_Freqs", P(sizePolicy=lower, title="Running frequencies"),
              layout=GRID("gridLayout_2", [
                  ((0, 0), pair("LaserFreq", "Laser", display("LaserFreq", 0, 10000, " Hz"))),
                  ((0, 1), pair("LineFreq", "Line", display("LineFreq", 0, 10000, " Hz"))),
                  ((1, 0), pair("FrameFreq", "Frame", display("FrameFreq", 0, 10000, " Hz"))),
                  ((1, 1), pair("DwellFreq", "Dwell", display("DwellFreq", 0, 10000, " Hz"))),
              ], spacing=6, m=11))

    settings = W("QWidget", "settings", P(sizePolicy=SP("Expanding", "Maximum")),
                 layout=HB("horizontalLayout_30", [
                     VB("verticalLayout_13", [
                         HB("horizontalLayout_22", [usb, test, pulse, server], spacing=6),
                         HB("horizontalLayout_29", [voltages, temps, freqs], spacing=6,
                            stretch="1,3,2"),
                     ], spacing=6),
                     VB("verticalLayout_16", [
                         VS(20, 20),
                         W("QPushButton", "save_Debug", P(
                             minimumSize=Size(50, 50), maximumSize=Size(50, 50),
                             toolTip="Save current text field data", text="",
                             icon=Icon(":/Save.svg", ":/Save.svg"), iconSize=Size(40, 40))),
                     ], spacing=6),
                     HS(40, 20, "Ignored"),
                 ], spacing=8, m=6))
    debug = text_list("listField_Debug", SP("Expanding", "Expanding"), extra=[("enabled", True)],
                      drop_action="Qt::IgnoreAction")
    return W("QWidget", "tabSettings", P(sizePolicy=SP("Minimum", "Minimum")),
             attrs=[("icon", Icon(":/USB.svg")), ("title", "Settings"),
                    ("toolTip", "Change system settings and test the USB")],
             layout=VB("verticalLayout_2", [settings, debug], spacing=6, m=11))


# ---- pages 6 and 7: gate and mask configurators -----------------------------------------
def page_gate():
    return W("QWidget", "tabGate", attrs=[("icon", Icon(":/Gate.svg")),
                                          ("title", "Gate configurator")],
             layout=VB("verticalLayout_81", [
                 HB("horizontalLayout_25", [
                     check("box_Gated", "Gating disabled", extra=[("checked", False)]),
                     HS(40, 20),
                     label("label_LaserPeriod", "Synchronization period"),
                     spin("QDoubleSpinBox", "get_LaserPeriod", 0, 1000, dec=1, flags="fg",
                          sp=SP("Preferred", "Fixed"), suffix=" ns"),
                 ], spacing=15),
                 W("QGroupBox", "group_Gated", P(title="Gate settings"),
                   layout=VB("verticalLayout_10", [
                       HB("horizontalLayout_15", [
                           label("label_GatedWidth", "Gate width"),
                           W("QSlider", "slider_GatedWidth", P(
                               minimum=3, maximum=20000, pageStep=1, value=24,
                               orientation=Enum("Qt::Horizontal"),
                               tickPosition=Enum("QSlider::NoTicks"))),
                           spin("QSpinBox", "set_GatedWidth", 3, 20000, val=24, flags="fntr",
                                sp=SP("Preferred", "Fixed"), prefix="", suffix=" ns"),
                       ], spacing=15),
                       HB("horizontalLayout_16", [
                           label("label_GatedOffset", "Gate offset"),
                           W("QSlider", "slider_GatedOffset", P(
                               minimum=-3600000, maximum=3600000, singleStep=18, pageStep=180,
                               value=0, orientation=Enum("Qt::Horizontal"),
                               tickPosition=Enum("QSlider::NoTicks"), tickInterval=0)),
                           spin("QSpinBox", "set_GatedOffset", -3600000, 3600000, step=18, val=0,
                                flags="fantrs", sp=SP("Preferred", "Fixed"), suffix=" ps"),
                       ], spacing=15),
                       W("QWidget", "widget_GateRatio", layout=VB("verticalLayout_26", [
                           HB("layout_GateRatio", [
                               W("QPushButton", "button_CalibrateGateRatio", P(
                                   autoFillBackground=False, text="Calibrate gate ratio",
                                   autoDefault=False, default=False, flat=True)),
                               HS(40, 20),
                               spin("QDoubleSpinBox", "get_GateRatio", 0, 1, step=0.01, dec=2,
                                    val=1.0, flags="g", extra=[("frame", True)]),
                           ], spacing=6),
                       ], spacing=6, m=0)),
                   ], spacing=6, m=6)),
                 W("GatedSim", "signals_Gated", P(sizePolicy=SP("Preferred", "MinimumExpanding"))),
             ], spacing=12, m=20))


def page_mask():
    def mask_button(name, icon, size, tip):
        return W("QPushButton", name, P(minimumSize=Size(42, 42), maximumSize=Size(42, 42),
                                        toolTip=tip, text="", icon=Icon(icon),
                                        iconSize=Size(size, size)))

    return W("QWidget", "tabMask", attrs=[("icon", Icon(":/Mask.svg")),
                                          ("title", "Mask configurator")],
             layout=HB("horizontalLayout_711", [
                 W("IntensityBar", "pixelSelect_Mask",
                   P(sizePolicy=SP("MinimumExpanding", "MinimumExpanding"))),
                 VB("verticalLayout_61", [
                     W("QPlainTextEdit", "textField_Mask",
                       P(sizePolicy=SP("Preferred", "MinimumExpanding"))),
                     HB("horizontalLayout_81", [
                         W("QLineEdit", "newline_Mask", P(sizePolicy=SP("Preferred", "Fixed"))),
                         mask_button("save_Mask", ":/Program.svg", 40,
                                     "Save and program Mask config data"),
                         mask_button("open_Mask", ":/Open.svg", 30,
                                     "Open and program Mask config data from file"),
                         mask_button("reset_Mask", ":/ResetP.svg", 35, "Reset Mask config"),
                     ], spacing=6, m=dict(top=0, bottom=0)),
                 ], spacing=6, m=dict(left=0, right=0)),
             ], spacing=6, m=11, stretch="2,3"))


# ---- the window -------------------------------------------------------------------------
ACTIONS = [
    # name, text, icon text, tool tip, enabled
    ("actionQuit", "Quit", None, None, True),
    ("actionHelp", "Help", None, None, True),
    ("actionDisable_VDD", "Enable VDD", None, "Disable the system power supplies", True),
    ("actionCheck_updates", "Check for updates", None, None, True),
    ("actionDisable_fans", "Enable fans", None, "Disable the fans in the system used for cooling",
     True),
    ("actionToggle_histogram", "Toggle plots to log", "Toggle histogram",
     "Toggle all graphs between linear and log scale", False),
    ("actionToggle_liveviewscale", "Toggle liveview to a linear scale", "Toggle liveview",
     "Toggle liveview between linear / log modes", True),
    ("actionDisable_dummies", "Enable dummy clock markers", None,
     "Disables the internally generated frame/line/dwell markers", True),
    ("actionToggle_liveviewline", "Toggle liveview to a line", "Toggle liveview",
     "Toggle liveview between a line and adjustable size", True),
    ("actionSet_path", "Set save path", None, "Set the path for saving data", True),
    ("actionDisable_noise_correction", "Disable noise correction", None,
     "Disable the pixel corrections from the noise calibration", True),
    ("actionCalibrate_breakdown", "Calibrate breakdown", None,
     "Calibrate the breakdown voltages of the SPADs", True),
    ("actionToggle_darkmode", "Toggle GUI to dark theme", None,
     "Toggle GUI between standard and dark themes", True),
    ("actionSet_timeout", "Set time-out", None, "Set the time-out for measurements", True),
    ("actionCalibrate_noise", "Calibrate noise", None,
     "Calibrate the background noise of the system", True),
]


def action(name, text, icon_text, tip, enabled):
    el = ET.Element("action", name=claim(name))
    props = []
    if not enabled:
        props.append(("enabled", False))
    props.append(("text", text))
    if icon_text:
        props.append(("iconText", icon_text))
    if tip:
        props.append(("toolTip", tip))
    add_props(el, props)
    return el


def custom_widgets():
    root = ET.Element("customwidgets")
    for cls, header in (("IntensityBar", "intensitybar.h"), ("GatedSim", "gatedsim.h"),
                        ("QCustomPlot", "qcustomplot.h")):
        cw = ET.SubElement(root, "customwidget")
        ET.SubElement(cw, "class").text = cls
        ET.SubElement(cw, "extends").text = "QWidget"
        ET.SubElement(cw, "header").text = header
        ET.SubElement(cw, "container").text = "1" if cls == "QCustomPlot" else "0"
    return root


def build():
    ui = ET.Element("ui", version="4.0")
    ET.SubElement(ui, "class").text = "MainWindow"
    tabs = W("QTabWidget", "tabWidget", P(
        sizePolicy=SP("MinimumExpanding", "MinimumExpanding"), minimumSize=Size(10, 10),
        tabPosition=Enum("QTabWidget::North"), tabShape=Enum("QTabWidget::Rounded"),
        currentIndex=3), children=[page_menu(), page_live(), page_count(), page_spectrum(),
                                   page_time(), page_settings(), page_gate(), page_mask()])
    central = W("QWidget", "centralWidget", P(sizePolicy=SP("Maximum", "Maximum")),
                layout=VB("verticalLayout_20", [tabs], spacing=6, m=0))
    menu = W("QMenu", "menuFile", P(title="File"))
    ET.SubElement(menu, "addaction", name="actionHelp")
    ET.SubElement(menu, "addaction", name="actionQuit")
    menubar = W("QMenuBar", "menuBar", P(geometry=Rect(0, 0, 771, 24),
                                         sizePolicy=SP("Preferred", "Preferred")),
                children=[menu])
    ET.SubElement(menubar, "addaction", name="menuFile")
    window = W("QMainWindow", "MainWindow", P(
        geometry=Rect(0, 0, 771, 531), sizePolicy=SP("Maximum", "Maximum"),
        windowTitle="Kestrix", unifiedTitleAndToolBarOnMac=True),
        children=[central, menubar] + [action(*a) for a in ACTIONS])
    ui.append(window)
    ui.append(ET.Element("layoutdefault", spacing="6", margin="11"))
    ui.append(custom_widgets())
    ui.append(ET.Element("resources"))
    groups = ET.SubElement(ui, "buttongroups")
    bg = ET.SubElement(groups, "buttongroup", name=claim("group_TimersBoxes"))
    add_props(bg, [("exclusive", True)])
    ET.SubElement(ui, "connections")
    return ui


def main():
    tree = ET.ElementTree(build())
    ET.indent(tree, space=" ")
    with open(OUT, "wb") as f:
        f.write(b'<?xml version="1.0" encoding="UTF-8"?>\n')
        tree.write(f, encoding="utf-8", xml_declaration=False)
        f.write(b"\n")
    print("wrote", OUT, "with", len(NAMES), "named objects")


if __name__ == "__main__":
    main()
