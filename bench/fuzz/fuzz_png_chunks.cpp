// Fuzzes the PNG chunk walk over memory and over a file. Both walks of the default-image test
// give the same answer, and a layout read with its frames agrees with the one read without.

#include "platform/media/png_chunks.h"

#include <QFile>

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QString pngPath() {
    static const QString path = [] {
        char dir[] = "/tmp/fuzz_png_XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        return QString::fromLocal8Bit(dir) + "/input.png";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = pngPath();
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const std::uint32_t limit : {std::uint32_t(0x7fffffff), std::uint32_t(64)}) {
        const bool inMemory = png_chunks::defaultImageOutsideAnimation(bytes, limit);
        if (inMemory != png_chunks::defaultImageOutsideAnimationInFile(path, limit)) __builtin_trap();
    }
    const auto header = png_chunks::readLayout(path, /*withFrames=*/false);
    const auto full = png_chunks::readLayout(path, /*withFrames=*/true);
    if (full) {
        if (!header || header->width != full->width || header->height != full->height ||
            header->animated != full->animated || header->frameCount != full->frameCount)
            __builtin_trap();
        if (full->frameCount == 0 || full->width == 0 || full->height == 0) __builtin_trap();
        for (const auto& frame : full->frames)
            if (frame.clampedDelay() < 0.0 || frame.unclampedDelay() < 0.0) __builtin_trap();
    }
    return 0;
}
