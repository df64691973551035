#pragma once
// Small media files made by the tests (and benchmarks) with FFmpeg's libraries and libheif, and
// probes that read converted files back: dimensions, codecs, frame counts, delays, loop counts,
// sample rates, channels, durations.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace media_fixtures {

// 8-bit RGBA pixels, rows packed.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    static Picture filled(int width, int height, std::uint32_t rgba);
    // Left half one colour, right half another.
    static Picture split(int width, int height, std::uint32_t left, std::uint32_t right);
    void set(int x, int y, std::uint32_t rgba);
    std::uint32_t at(int x, int y) const;
};

// Still images through FFmpeg's encoders: "png" (RGBA or RGB), "mjpeg" (JPEG), "gif".
bool writePNG(const QString& path, const Picture& picture, bool withAlpha);
bool writeJPEG(const QString& path, const Picture& picture);
// A JPEG's bytes with an EXIF block that records `orientation` (1..8) inserted after its start.
QByteArray withExifOrientation(const QByteArray& jpeg, int orientation);
// A HEIC through libheif, with an orientation (1..8 as in EXIF) recorded as its transformation,
// and optionally a stored thumbnail: `thumbnailSource` (stored like the picture) fitted by the
// encoder within `thumbnailBox` pixels, which must be smaller than that source.
bool writeHEIC(const QString& path, const Picture& picture, int orientation = 1, bool withAlpha = false,
               const Picture* thumbnailSource = nullptr, int thumbnailBox = 0);

// An animated PNG through FFmpeg's APNG muxer: `delaysHundredths[i]` is frame i's delay in
// hundredths of a second; `plays` the loop count (0: forever).
bool writeAPNG(const QString& path, const QList<Picture>& frames, const QList<int>& delaysHundredths, int plays);
// An animated GIF through FFmpeg's GIF muxer.
bool writeAnimatedGIF(const QString& path, const QList<Picture>& frames, int delayHundredths);

// A still GIF through giflib: pixels with alpha below 128 use a transparent palette entry (the
// file then declares a transparency index); the picture may hold at most 255 other colours.
bool writeStillGIF(const QString& path, const Picture& picture);

// Hand-built PNG chunk streams for the layout walk (CRCs are computed; data is what is given).
struct Chunk {
    Chunk(QByteArray t, QByteArray d = {}, std::optional<std::uint32_t> declared = std::nullopt)
        : type(std::move(t)), data(std::move(d)), declaredLength(declared) {}
    QByteArray type;
    QByteArray data;
    std::optional<std::uint32_t> declaredLength;  // set: written instead of data's length
};
QByteArray pngFromChunks(const QList<Chunk>& chunks);
QByteArray ihdr(std::uint32_t width, std::uint32_t height, int colourType = 6);
QByteArray actl(std::uint32_t frames, std::uint32_t plays);
QByteArray fctl(std::uint32_t sequence, std::uint32_t width, std::uint32_t height, std::uint16_t delayNum,
                std::uint16_t delayDen);
bool writeFile(const QString& path, const QByteArray& data);

struct VideoSpec {
    int width = 320;
    int height = 180;
    int fpsNum = 30;
    int fpsDen = 1;
    double seconds = 1.0;
    bool withAudio = true;
    int rotationClockwise = 0;     // recorded in the display matrix, pixels stay as stored
    bool hdr10 = false;            // 10-bit BT.2020 PQ
    double audioStartSeconds = 0;  // the audio track starts this long after the first frame
    // Picture of frame i (stored orientation); default: a moving bar on a gradient.
    std::function<Picture(int)> frame;
};
// A QuickTime/MP4 file (by extension) with H.264 (or 10-bit HEVC for hdr10) video and AAC audio.
bool writeVideo(const QString& path, const VideoSpec& spec);

struct AudioSpec {
    QByteArray codec = "libopus";  // or "pcm_s16le", "aac", ...
    QByteArray muxer = "caf";      // "caf", "wav", "ipod"
    int sampleRate = 48000;
    int channels = 1;
    double seconds = 1.0;
    std::int64_t bitRate = 0;
};
// A sine tone.
bool writeAudio(const QString& path, const AudioSpec& spec);

struct StreamProbe {
    QString type;   // "video", "audio"
    QString codec;  // FFmpeg codec name
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t bitRate = 0;
    int packets = 0;
    double seconds = 0;       // sum of packet durations
    double startSeconds = 0;  // the stream's first presentation time
    QList<double> packetDurations;
    QString profile;
    QString colorTransfer;  // "bt709", "smpte2084", ...
    QList<int> packetSizes;
    QList<int> packetFirstBytes;  // for Opus: the table-of-contents byte
    int rotationClockwise = 0;
};
struct MediaProbe {
    QString format;
    double duration = 0;
    QList<StreamProbe> streams;
    const StreamProbe* first(const QString& type) const;
};
std::optional<MediaProbe> probe(const QString& path);

// The first picture decoded from an image or video file, as RGBA.
std::optional<Picture> decodeFirstPicture(const QString& path);
// The primary image of a HEIF file as libheif itself turns it upright and converts it to RGBA.
std::optional<Picture> decodeHEIC(const QString& path);
// Sample rate stored in a CAF file's description chunk.
double cafDescriptionSampleRate(const QString& path);
// Rewrites a CAF file to declare `rate` as its own sample rate, with its frame counts (per packet,
// valid, priming, remainder) on that clock: how Messages records an Opus voice note made at
// 24 kHz, where FFmpeg's writer always declares the Opus clock of 48 kHz.
bool declareCafSampleRate(const QString& path, double rate);
// The loop count of a GIF's application extension; -1 when it has none.
int gifLoopCount(const QString& path);

// Average luma-ish brightness of a region (0..255).
double brightness(const Picture& picture, int x0, int y0, int x1, int y1);

}  // namespace media_fixtures

namespace media_fixtures {
// Rewrites the delay of each frame-control chunk of a PNG file in order (CRCs fixed up).
bool patchFrameDelays(const QString& path, const QList<QPair<int, int>>& delays);
}  // namespace media_fixtures
