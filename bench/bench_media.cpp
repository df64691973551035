// Media conversion speed and memory against the reference command-line tools, on the same
// photo-like input with equivalent settings, both sides measured in one run:
//   1. ImageHelpers::downscaleAndReencode of a 12-megapixel JPEG (EXIF orientation 6) to 2048 at
//      quality 0.85 against `vipsthumbnail in.jpg -s 2048 -o out.jpg[Q=85]` (which turns by EXIF too).
//   2. The same for a 50-megapixel JPEG.
//   3. ImageHelpers::heicToPNG of a 12-megapixel HEIC (orientation 6) against `heif-convert`.
//   4. VideoHelpers::transcode of a 10 s 1080p H.264 clip to 4,500,000 bytes at 1280 against
//      `ffmpeg` making the same passes at the same bit rates (learnt from a first run of ours).
//   5. The same for a 60 s rotated 3840x2160 HEVC clip with AAC.
// Targets: the downscales at most 0.8x vipsthumbnail's time; HEIC -> PNG at most 1.0x
// heif-convert's time and memory above each program's own baseline.
//
// How: the repetitions alternate (ours first on even ones, the tool first on odd ones) so that
// load changes on the shared machine hit both sides alike; the median of each side is reported.
// Our time is the conversion call in this process; the tool's is its process's wall time, start
// to exit. Peak memory is the peak resident set of a whole process on each side, from wait4():
// ours is this program re-run as a child that makes the one conversion ("--child ..."), the tool
// its own process, each run under GNU time (a child's peak counts from the size of the process it
// was forked from, and time's process is small). The peaks of the programs started without a
// conversion are reported too: ours carries FFmpeg's and Qt's libraries.
// And, first (before anything large is in memory), how much the peak resident memory grows while
// AudioHelpers::cafToWAV converts a 50 MB CAF (the audio is streamed, never held whole).
//
// Inputs are made once and kept in $TMPDIR/tidewire-bench-media (the 60 s 4K clip takes minutes).
// Usage: bench_media [runs]   (default 3)

#include "attachments/audio_helpers.h"
#include "attachments/image_helpers.h"
#include "attachments/media_tuning.h"
#include "attachments/video_helpers.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

using namespace media_fixtures;

namespace {

// --- launcher: runs programs for the parent and reports their wall time and peak memory ----

struct Launched {
    bool ok = false;
    double seconds = 0;
    double peakMB = 0;
};

class Launcher {
public:
    // Forks the launcher; call before anything large is in memory.
    bool start() {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            serve(down[0], up[1]);
            _exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        m_to = down[1];
        m_from = up[0];
        return true;
    }
    ~Launcher() {
        if (m_to >= 0) ::close(m_to);  // the launcher ends at end of input
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }

    Launched run(const QStringList& argv) {
        std::string message;
        for (const QString& a : argv) {
            message += a.toStdString();
            message.push_back('\0');
        }
        const std::uint32_t size = std::uint32_t(message.size());
        Launched result;
        if (!writeAll(m_to, &size, sizeof size) || !writeAll(m_to, message.data(), size)) return result;
        Reply reply{};
        if (!readAll(m_from, &reply, sizeof reply)) return result;
        result.ok = reply.status == 0;
        result.seconds = reply.seconds;
        result.peakMB = double(reply.maxRssKB) / 1024.0;
        if (!result.ok) std::fprintf(stderr, "%s failed (status %d)\n", qPrintable(argv.join(' ')), reply.status);
        return result;
    }

private:
    struct Reply {
        int status;
        long maxRssKB;
        double seconds;
    };
    static bool writeAll(int fd, const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    static bool readAll(int fd, void* data, size_t n) {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            const ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    [[noreturn]] static void serve(int in, int out) {
        for (;;) {
            std::uint32_t size = 0;
            if (!readAll(in, &size, sizeof size)) _exit(0);
            std::string message(size, '\0');
            if (!readAll(in, message.data(), size)) _exit(0);
            std::vector<char*> args;
            for (size_t p = 0; p < message.size(); p += std::strlen(&message[p]) + 1) args.push_back(&message[p]);
            args.push_back(nullptr);
            timespec t0{}, t1{};
            clock_gettime(CLOCK_MONOTONIC, &t0);
            // The program runs under GNU time, which forks it from its own small process and
            // reports its peak from wait4(): a child forked from here would start its peak at
            // this process's size.
            char peakFile[] = "/tmp/bench-media-peak-XXXXXX";
            const int peakFd = mkstemp(peakFile);
            if (peakFd >= 0) ::close(peakFd);
            std::vector<char*> timed = {const_cast<char*>("/usr/bin/time"), const_cast<char*>("-f"),
                                        const_cast<char*>("%M"), const_cast<char*>("-o"), peakFile};
            timed.insert(timed.end(), args.begin(), args.end());
            const pid_t child = fork();
            if (child == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                if (null >= 0) ::dup2(null, STDOUT_FILENO);
                execv(timed[0], timed.data());
                _exit(127);
            }
            int status = -1;
            if (child > 0) waitpid(child, &status, 0);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            Reply reply{};
            reply.status = child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (FILE* f = std::fopen(peakFile, "r")) {
                // The last line holds the figure (a failed program's status comes first).
                char line[128];
                while (std::fgets(line, sizeof line, f)) reply.maxRssKB = std::atol(line);
                std::fclose(f);
            }
            ::unlink(peakFile);
            reply.seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
            if (!writeAll(out, &reply, sizeof reply)) _exit(0);
        }
    }
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
};

// --- photo-like inputs -------------------------------------------------------------------

// Smooth gradients, a soft pattern and grain: what a camera picture looks like to a codec.
struct PhotoRows {
    int width, height;
    std::uint32_t seed = 0x9e3779b9u;
    std::uint32_t next() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    }
    void row(int y, std::uint8_t* rgb) {
        const double fy = double(y) / height;
        for (int x = 0; x < width; ++x) {
            const double fx = double(x) / width;
            const double wave = 28.0 * std::sin(fx * 37.0 + 9.0 * fy) * std::cos(fy * 23.0 - 4.0 * fx);
            const int grain = int(next() % 25) - 12;
            const double base[3] = {70 + 120 * fx + wave, 90 + 100 * fy - wave * 0.5, 150 - 80 * fx * fy + wave * 0.7};
            for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = std::uint8_t(std::clamp(int(base[c]) + grain, 0, 255));
        }
    }
};

// A JPEG written row by row (never held whole), with an EXIF orientation block.
bool writePhotoJPEG(const QString& path, int width, int height, int orientation) {
    FILE* fp = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!fp) return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, fp);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // "Exif\0\0", a big-endian TIFF header and one IFD entry: Orientation (0x0112), one SHORT.
    const unsigned char exif[] = {'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
                                  8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, std::uint8_t(orientation),
                                  0,   0,   0,   0,    0,    0};
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, sizeof exif);
    PhotoRows rows{width, height};
    std::vector<std::uint8_t> row(size_t(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        rows.row(int(cinfo.next_scanline), row.data());
        JSAMPROW p[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(fp) == 0;
}

bool writePhotoHEIC(const QString& path, int width, int height, int orientation) {
    Picture picture = Picture::filled(width, height, 0xff);
    PhotoRows rows{width, height};
    std::vector<std::uint8_t> row(size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        rows.row(y, row.data());
        for (int x = 0; x < width; ++x) std::memcpy(&picture.rgba[(size_t(y) * width + x) * 4], &row[size_t(x) * 3], 3);
    }
    return writeHEIC(path, picture, orientation);
}

bool runQuiet(const QStringList& argv) {
    Launcher launcher;
    if (!launcher.start()) return false;
    return launcher.run(argv).ok;
}

// Noisy moving gradients, made by the ffmpeg tool; the 4K clip repeats a 2 s segment 30 times
// (stream copy), so its 1,800 frames cost what a camera clip's cost to decode.
bool writePhotoVideo(const QString& dir, const QString& path, bool uhd) {
    const QString segment = QDir(dir).filePath(uhd ? "segment-4k.mov" : "segment-1080.mov");
    const QString size = uhd ? "3840x2160" : "1920x1080";
    const double seconds = uhd ? 2 : 10;
    const QStringList encode =
        uhd ? QStringList{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none:keyint=30",
                          "-b:v", "30M",     "-tag:v",  "hvc1"}
            : QStringList{"-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-b:v", "12M"};
    QStringList makeSegment = {"ffmpeg",
                               "-nostdin",
                               "-loglevel",
                               "error",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               QString("gradients=s=%1:r=30:speed=0.02:d=%2").arg(size).arg(seconds),
                               "-vf",
                               "noise=alls=12:allf=t+u,format=yuv420p"};
    makeSegment << encode << segment;
    if (!runQuiet(makeSegment)) return false;
    QStringList mux = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    if (uhd)
        mux << "-stream_loop"
            << "29";
    mux << "-i" << segment << "-f"
        << "lavfi"
        << "-i" << QString("sine=frequency=440:sample_rate=44100:duration=%1").arg(uhd ? 60 : 10) << "-map"
        << "0:v"
        << "-map"
        << "1:a"
        << "-c:v"
        << "copy"
        << "-c:a"
        << "aac"
        << "-b:a"
        << "128k"
        << "-ac"
        << "2";
    if (uhd)
        mux << "-metadata:s:v:0"
            << "rotate=90"
            << "-tag:v"
            << "hvc1";
    mux << "-t" << QString::number(uhd ? 60 : 10) << path;
    const bool ok = runQuiet(mux);
    QFile::remove(segment);
    return ok;
}

// --- measuring -----------------------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Comparison {
    QString name;
    QString tool;
    double ours = -1, theirs = -1;          // seconds, medians
    double oursPeak = -1, theirsPeak = -1;  // MB, medians
    bool memory = false;
};

// Alternates `ours` (timed here) and the tool (timed by the launcher); with `oursChild`, also
// measures the peak memory of both sides, alternating the same way.
// The tool's side may be several commands run one after the other (one per pass of ours).
Comparison compare(Launcher& launcher, const QString& name, int runs, const std::function<bool()>& ours,
                   const QList<QStringList>& tool, const QStringList& oursChild = {}) {
    Comparison c;
    c.name = name;
    c.tool = tool.first().first();
    c.memory = !oursChild.isEmpty();
    std::vector<double> mine, theirs, minePeak, theirsPeak;
    for (int i = 0; i < runs; ++i) {
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (side == 0) == (i % 2 == 0);
            if (oursNow) {
                QElapsedTimer timer;
                timer.start();
                if (!ours()) return c;
                mine.push_back(double(timer.nsecsElapsed()) / 1e9);
                if (c.memory) {
                    const Launched child = launcher.run(oursChild);
                    if (!child.ok) return c;
                    minePeak.push_back(child.peakMB);
                }
            } else {
                double seconds = 0, peak = 0;
                for (const QStringList& command : tool) {
                    const Launched r = launcher.run(command);
                    if (!r.ok) return c;
                    seconds += r.seconds;
                    peak = std::max(peak, r.peakMB);
                }
                theirs.push_back(seconds);
                theirsPeak.push_back(peak);
            }
        }
        std::fprintf(stderr, "  %s: run %d of %d\n", qPrintable(name), i + 1, runs);
    }
    c.ours = median(mine);
    c.theirs = median(theirs);
    c.oursPeak = median(minePeak);
    c.theirsPeak = median(theirsPeak);
    return c;
}

void report(const Comparison& c) {
    std::printf("%-40s ours %7.3f s  %-12s %7.3f s  time %.2fx", qPrintable(c.name), c.ours, qPrintable(c.tool),
                c.theirs, c.ours / c.theirs);
    if (c.memory)
        std::printf("   peak ours %6.1f MB  tool %6.1f MB  memory %.2fx", c.oursPeak, c.theirsPeak,
                    c.oursPeak / c.theirsPeak);
    std::printf("\n");
}

// --- the child that makes one conversion, for its peak memory ------------------------------

int runChild(const QStringList& args) {
    if (args.value(0) == "downscale" && args.size() == 4) {
        const auto out = ImageHelpers::downscaleAndReencode(args[1], args[2].toInt(), args[3].toDouble());
        if (out) QFile::remove(out->url);
        return out ? 0 : 1;
    }
    if (args.value(0) == "heicToPNG" && args.size() == 2) {
        const auto out = ImageHelpers::heicToPNG(args[1]);
        if (out) QFile::remove(*out);
        return out ? 0 : 1;
    }
    if (args.value(0) == "apngToAnimatedGIF" && args.size() == 2) {
        const auto out = ImageHelpers::apngToAnimatedGIF(args[1]);
        if (out) QFile::remove(*out);
        return out ? 0 : 1;
    }
    if (args.value(0) == "transcode" && args.size() == 4) {
        const auto out = VideoHelpers::transcode(args[1], args[2].toLongLong(), args[3].toInt());
        if (out) QFile::remove(*out);
        return out ? 0 : 1;
    }
    // Inputs for measuring single conversions from outside (photo-like, as below).
    if (args.value(0) == "make-jpeg" && args.size() == 5)
        return writePhotoJPEG(args[4], args[1].toInt(), args[2].toInt(), args[3].toInt()) ? 0 : 1;
    if (args.value(0) == "make-heic" && args.size() == 5)
        return writePhotoHEIC(args[4], args[1].toInt(), args[2].toInt(), args[3].toInt()) ? 0 : 1;
    if (args.value(0) == "idle") return 0;  // the process alone, for its baseline
    return 2;
}

double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        QStringList args;
        for (int i = 2; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
        return runChild(args);
    }
    // Logs and the temporary folder of the conversions go under a HOME of our own.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    Launcher launcher;
    if (!launcher.start()) return 1;
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const QString self = QCoreApplication::applicationFilePath();
    QTemporaryDir dir;
    const QString cache = QDir::temp().filePath("tidewire-bench-media");
    QDir().mkpath(cache);
    const MediaTuning& tuning = MediaTuning::defaults();
    std::printf("load average at start %.1f on %ld cores\n", loadAverage(), sysconf(_SC_NPROCESSORS_ONLN));

    // --- streaming audio --------------------------------------------------------------------
    auto peakMB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_maxrss) / 1024.0;
    };
    AudioSpec voice;
    voice.codec = "pcm_s16le";
    voice.sampleRate = 48000;
    voice.channels = 2;
    voice.seconds = 275;
    const QString bigCaf = dir.filePath("long.caf");
    if (!writeAudio(bigCaf, voice)) return 1;
    const double peakBefore = peakMB();
    const auto wav = AudioHelpers::cafToWAV(bigCaf);
    const double peakAfter = peakMB();
    if (!wav) return 1;
    std::printf("cafToWAV of a %.1f MB CAF: peak resident memory %.1f MB -> %.1f MB (+%.1f MB)\n",
                double(QFileInfo(bigCaf).size()) / 1e6, peakBefore, peakAfter, peakAfter - peakBefore);
    QFile::remove(*wav);
    QFile::remove(bigCaf);

    // --- inputs -----------------------------------------------------------------------------
    const QString jpeg12 = QDir(cache).filePath("photo-12mp-o6.jpg");
    const QString jpeg50 = QDir(cache).filePath("photo-50mp-o6.jpg");
    const QString heic12 = QDir(cache).filePath("photo-12mp-o6.heic");
    const QString clip1080 = QDir(cache).filePath("clip-1080p-10s.mov");
    const QString clip4k = QDir(cache).filePath("clip-4k-hevc-420-60s-rot90.mov");
    std::printf("making inputs (kept in %s)...\n", qPrintable(cache));
    std::fflush(stdout);
    if (!QFileInfo::exists(jpeg12) && !writePhotoJPEG(jpeg12, 4032, 3024, 6)) return 1;
    if (!QFileInfo::exists(jpeg50) && !writePhotoJPEG(jpeg50, 8160, 6120, 6)) return 1;
    if (!QFileInfo::exists(heic12) && !writePhotoHEIC(heic12, 4032, 3024, 6)) return 1;
    if (!QFileInfo::exists(clip1080) && !writePhotoVideo(cache, clip1080, false)) return 1;
    if (!QFileInfo::exists(clip4k) && !writePhotoVideo(cache, clip4k, true)) return 1;

    std::vector<Comparison> results;
    QStringList notes;

    // --- JPEG downscale -------------------------------------------------------------------------
    // Stored 4032x3024 turned by EXIF 6: upright 3024x4032, fitted within 2048 -> 1536x2048. The
    // tool reads the EXIF orientation as well.
    const int maxDim = 2048;
    const double quality = 0.85;
    struct Downscale {
        QString src;
        const char* name;
    };
    for (const Downscale& d :
         {Downscale{jpeg12, "downscale 12 MP JPEG -> 2048"}, Downscale{jpeg50, "downscale 50 MP JPEG -> 2048"}}) {
        const QString toolOut = dir.filePath("vips-downscale.jpg");
        // The same fit and quality; vipsthumbnail applies the EXIF orientation as we do.
        const QStringList tool = {"vipsthumbnail", d.src, "-s", "2048", "-o", toolOut + "[Q=85]"};
        QString lastOut;
        results.push_back(
            compare(launcher, d.name, runs,
                    [&] {
                        if (!lastOut.isEmpty()) QFile::remove(lastOut);
                        const auto out = ImageHelpers::downscaleAndReencode(d.src, maxDim, quality);
                        if (out) lastOut = out->url;
                        return bool(out);
                    },
                    {tool}, {self, "--child", "downscale", d.src, QString::number(maxDim), QString::number(quality)}));
        const auto ours = probe(lastOut), theirs = probe(toolOut);
        if (ours && theirs && ours->first("video") && theirs->first("video"))
            notes << QString("%1: ours %2x%3 %4 bytes, vipsthumbnail's %5x%6 %7 bytes")
                         .arg(d.name)
                         .arg(ours->first("video")->width)
                         .arg(ours->first("video")->height)
                         .arg(QFileInfo(lastOut).size())
                         .arg(theirs->first("video")->width)
                         .arg(theirs->first("video")->height)
                         .arg(QFileInfo(toolOut).size());
        QFile::remove(lastOut);
    }

    // --- HEIC -> PNG ---------------------------------------------------------------------------
    {
        const QString toolPng = dir.filePath("heif-convert.png");
        QString lastPng;
        results.push_back(compare(launcher, "heicToPNG 12 MP HEIC", runs,
                                  [&] {
                                      if (!lastPng.isEmpty()) QFile::remove(lastPng);
                                      const auto out = ImageHelpers::heicToPNG(heic12);
                                      if (out) lastPng = *out;
                                      return bool(out);
                                  },
                                  {{"heif-convert", heic12, toolPng}}, {self, "--child", "heicToPNG", heic12}));
        notes << QString("heicToPNG: our PNG %1 bytes, heif-convert's %2 bytes")
                     .arg(QFileInfo(lastPng).size())
                     .arg(QFileInfo(toolPng).size());
        QFile::remove(lastPng);
    }

    // --- video ---------------------------------------------------------------------------------
    struct Clip {
        QString src;
        const char* name;
        QString chain;  // the tool's filters: what our pass does (pace, scale, turn upright)
    };
    for (const Clip& clip :
         {Clip{clip1080, "transcode 10 s 1080p H.264 -> 1280", "fps=30,scale=1280:720:flags=bicubic,setsar=1"},
          Clip{clip4k, "transcode 60 s 4K HEVC (rotated) -> 1280",
               "fps=30,scale=1280:720:flags=bicubic,transpose=cclock,setsar=1"}}) {
        const std::int64_t target = 4'500'000;
        // A first run of ours tells the rate of each of its passes (from its log); the tool then
        // makes the same passes at the same rates, one command each.
        QList<std::int64_t> rates;
        {
            testing_support::LogCapture log;
            const auto out = VideoHelpers::transcode(clip.src, target, 1280);
            if (!out) return 1;
            QFile::remove(*out);
            static const QRegularExpression pass("VideoHelpers\\.transcode\\(\\) - pass \\d+: \\d+B @ (\\d+)bps");
            for (const QString& line : log.lines())
                if (const auto m = pass.match(line); m.hasMatch()) rates << m.captured(1).toLongLong();
        }
        if (rates.isEmpty()) return 1;
        const QString toolOut = dir.filePath("ffmpeg.mp4");
        QList<QStringList> tool;
        for (const std::int64_t rate : rates) {
            // -noautorotate with the turn after the scale: the order our pass uses.
            tool << QStringList{"ffmpeg",     "-nostdin",
                                "-loglevel",  "error",
                                "-y",         "-noautorotate",
                                "-i",         clip.src,
                                "-vf",        clip.chain,
                                "-c:v",       "libx264",
                                "-preset",    tuning.videoEncoderPreset,
                                "-profile:v", "high",
                                "-pix_fmt",   "yuv420p",
                                "-b:v",       QString::number(rate),
                                "-g",         QString::number(tuning.videoMaxKeyFrameInterval),
                                "-c:a",       "aac",
                                "-ac",        "1",
                                "-ar",        "44100",
                                "-b:a",       "64000",
                                "-movflags",  "+faststart",
                                toolOut};
        }
        QString lastOutput;
        results.push_back(compare(
            launcher, clip.name, runs,
            [&] {
                if (!lastOutput.isEmpty()) QFile::remove(lastOutput);
                const auto out = VideoHelpers::transcode(clip.src, target, 1280);
                if (out) lastOutput = *out;
                return bool(out);
            },
            tool));
        const auto ours = probe(lastOutput);
        QStringList rateTexts;
        for (const std::int64_t rate : rates) rateTexts << QString::number(rate);
        notes << QString("%1: %2 pass(es) at %3 bps; our output %4 bytes (%5x%6), ffmpeg's last %7 bytes; ffmpeg %8")
                     .arg(clip.name)
                     .arg(rates.size())
                     .arg(rateTexts.join(", "))
                     .arg(QFileInfo(lastOutput).size())
                     .arg(ours && ours->first("video") ? ours->first("video")->width : 0)
                     .arg(ours && ours->first("video") ? ours->first("video")->height : 0)
                     .arg(QFileInfo(toolOut).size())
                     .arg(tool.last().mid(1).join(' '));
        QFile::remove(lastOutput);
    }

    // --- baselines: each program started and ended with no conversion -------------------------
    {
        const Launched oursIdle = launcher.run({self, "--child", "idle"});
        const Launched ffmpegIdle = launcher.run({"ffmpeg", "-version"});
        const Launched heifIdle = launcher.run({"heif-convert", "--version"});
        notes << QString(
                     "peak of the programs alone: ours (this program, no conversion) %1 MB, ffmpeg -version %2 MB, "
                     "heif-convert --version %3 MB")
                     .arg(oursIdle.peakMB, 0, 'f', 1)
                     .arg(ffmpegIdle.peakMB, 0, 'f', 1)
                     .arg(heifIdle.peakMB, 0, 'f', 1);
    }

    std::printf("\nmedian of %d alternating runs; load average at the end %.1f\n", runs, loadAverage());
    for (const Comparison& c : results) report(c);
    for (const QString& n : notes) std::printf("  %s\n", qPrintable(n));
    return 0;
}
