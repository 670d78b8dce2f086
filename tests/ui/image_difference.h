// How far apart two pictures of the same thing are, for drawings that may round differently.
#pragma once

#include <QImage>
#include <algorithm>
#include <cstdlib>

namespace sb::test {

// The largest difference of any colour channel at any pixel; 256 for pictures of two sizes.
inline int largest_difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return 256;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)),
                                std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

} // namespace sb::test
