// MainWindow: the pixel maps from each board's channel order to the sensor's pixel numbers.
#include "mainwindow.h"

#include "threadhandover.h"

#include <QDebug>

namespace {

// Hardware version 1: the sensor pixel of each master channel.
constexpr int kPixmapMaster[150] = {
    267, 59,  141, 223, 7,   89,  171, 269, 37,  119, 201, 315, 67,  149, 231, 15,  97,  179, 285,
    45,  127, 209, 295, 75,  157, 241, 23,  105, 187, 301, 53,  135, 217, 1,   83,  165, 257, 31,
    113, 195, 243, 61,  143, 225, 9,   91,  173, 273, 39,  121, 203, 311, 69,  151, 233, 17,  99,
    181, 289, 47,  129, 211, 287, 77,  159, 245, 25,  107, 189, 305, 55,  137, 219, 3,   85,  167,
    261, 33,  115, 197, 303, 63,  145, 227, 11,  93,  175, 277, 41,  123, 205, 259, 71,  153, 237,
    19,  101, 183, 293, 49,  131, 213, 319, 79,  161, 249, 27,  109, 191, 309, 57,  139, 221, 5,
    87,  169, 265, 35,  117, 199, 275, 65,  147, 229, 13,  95,  177, 281, 43,  125, 207, 251, 73,
    155, 239, 21,  103, 185, 297, 51,  133, 215, 317, 81,  163, 253, 29,  111, 193, 313,
};

// Hardware version 1: the sensor pixel of each slave channel.
constexpr int kPixmapSlave[170] = {
    190, 230, 138, 62,  254, 274, 172, 96,  20,  310, 220, 130, 54,  182, 264, 164, 88,  12,  302,
    208, 122, 46,  299, 252, 156, 80,  4,   294, 196, 114, 38,  262, 242, 148, 72,  263, 286, 186,
    106, 30,  174, 232, 140, 64,  270, 276, 176, 98,  22,  312, 222, 132, 56,  210, 266, 166, 90,
    14,  304, 212, 124, 48,  255, 256, 158, 82,  6,   296, 200, 116, 40,  278, 244, 150, 74,  291,
    288, 188, 108, 32,  218, 236, 142, 66,  279, 280, 178, 100, 24,  314, 224, 134, 58,  226, 268,
    168, 92,  16,  306, 214, 126, 50,  283, 258, 160, 84,  8,   298, 204, 118, 42,  271, 248, 152,
    76,  0,   290, 192, 110, 34,  202, 238, 144, 68,  235, 282, 180, 102, 26,  316, 228, 136, 60,
    234, 272, 170, 94,  18,  308, 216, 128, 52,  198, 260, 162, 86,  10,  300, 206, 120, 44,  247,
    250, 154, 78,  2,   292, 194, 112, 36,  246, 240, 146, 70,  307, 284, 184, 104, 28,  318,
};

} // namespace

// Fills the member tables that createPixMap() copies for hardware version 1, so it has to run
// before it; otherwise that version would get empty maps.
void MainWindow::initPixmapTables()
{
    // The index is the board's channel and the value is the sensor pixel: master channel 1 is
    // pixel 59, slave channel 0 is pixel 190.
    pixmapMasterTable = QList<int>(std::begin(kPixmapMaster), std::end(kPixmapMaster));
    pixmapSlaveTable = QList<int>(std::begin(kPixmapSlave), std::end(kPixmapSlave));
}

// on_start_Pulse_clicked() searches these maps backwards, from pixel to channel: pixel 59 gives
// master channel 1, while pixel 190 is not in the master map and gives slave channel 0.
void MainWindow::createPixMap(int dev_hw_version)
{
    qDebug() << "Create pixel maps";
    // Nothing of an earlier map remains: for a version other than 1 both maps stay empty, and
    // indexOf() then gives -1 for every pixel.
    pixmapMaster.clear();
    pixmapSlave.clear();
    if (dev_hw_version == 1) {
        pixmapMaster = pixmapMasterTable;
        pixmapSlave = pixmapSlaveTable;
    }
    // Emitted for empty maps too. The lambda captures only this, so it reads the maps as they are
    // when it runs.
    emitQueued([this] { emit startSetPixMap(pixmapMaster, pixmapSlave); });
}
