// Builds scanning record streams as a board sends them: one record per scan point (countdown,
// one count per channel, two pad bytes on 160-channel boards), words stored little-endian with
// the reading order running from each word's most significant byte down.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace scanstream {

inline int recordBytes(int channels)
{
    return channels == 160 ? channels + 4 : channels + 2;
}

// count(frame, column, row, channel) gives each count; countdown(frame, column, row) may
// override the countdown (return -1 for the correct one).
struct Pattern
{
    int channels = 150;
    int x = 2;
    int y = 2;
    int frames = 1;
    std::function<uint8_t(int, int, int, int)> count = [](int f, int c, int r, int ch) {
        return uint8_t((f * 31 + c * 7 + r * 13 + ch * 3) & 0xFF);
    };
    std::function<int(int, int, int)> countdown = [](int, int, int) { return -1; };
};

// The stream in memory order (what a block read hands to the host).
inline QByteArray build(const Pattern &p)
{
    const int rec = recordBytes(p.channels);
    QByteArray logical(qsizetype(rec) * p.x * p.y * p.frames, '\0');
    qsizetype j = 0;
    for (int f = 0; f < p.frames; ++f) {
        for (int r = 0; r < p.y; ++r) {
            for (int c = 0; c < p.x; ++c) {
                int cd = p.countdown(f, c, r);
                if (cd < 0)
                    cd = p.x - c - 1;
                logical[j] = char((cd >> 8) & 0xFF);
                logical[j + 1] = char(cd & 0xFF);
                for (int ch = 0; ch < p.channels; ++ch)
                    logical[j + 2 + ch] = char(p.count(f, c, r, ch));
                j += rec;
            }
        }
    }
    QByteArray memory(logical.size(), '\0');
    for (qsizetype i = 0; i < logical.size(); ++i)
        memory[i ^ 3] = logical[i];
    return memory;
}

} // namespace scanstream
