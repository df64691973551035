// The process side of the media seam: the media headers' operations, forwarded to the media
// module, which is loaded the first time any of them is used. When the module cannot be loaded
// every operation fails as its decoder would, with the reason as its error.

#include "platform/media/media_api.h"

#include "platform/stand_in_tools.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

#include <atomic>

namespace media_module {
namespace {

std::atomic<bool> g_loaded{false};

struct Loaded {
    const Api* api = nullptr;
    QString why;
};

Loaded load() {
    Loaded result;
    QStringList tried;
    for (const QString& path : candidatePaths()) {
        if (!QFileInfo(path).isFile()) continue;
        // Local: the module's symbols stay its own; now: a missing library fails here, once.
        void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            tried << QString::fromLocal8Bit(dlerror());
            continue;
        }
        const auto entry = reinterpret_cast<Entry>(dlsym(handle, kEntryName));
        const Api* table = entry ? entry() : nullptr;
        if (!table || table->version != kApiVersion || table->size != sizeof(Api)) {
            tried << path + QStringLiteral(": not a media module of this build");
            dlclose(handle);
            continue;
        }
        result.api = table;  // never unloaded: its threads and codecs live as long as the process
        g_loaded = true;
        return result;
    }
    result.why =
        QStringLiteral("the media module cannot be loaded") +
        (tried.isEmpty() ? QStringLiteral(" (not found)") : QStringLiteral(": ") + tried.join(QStringLiteral("; ")));
    return result;
}

const Loaded& loadedModule() {
    static const Loaded module = load();
    return module;
}

template <typename T>
T fail(QString* error, T value) {
    if (error) *error = loadedModule().why;
    return value;
}

}  // namespace

const Api* api(QString* why) {
    const Loaded& m = loadedModule();
    if (!m.api && why) *why = m.why;
    return m.api;
}

bool loaded() { return g_loaded; }

QStringList candidatePaths() {
    const QString name = QStringLiteral("libtidewire_media.so");
    const QDir here(platform::executableDirectory());
    return {here.filePath(QStringLiteral("lib/") + name),
            QDir::cleanPath(here.filePath(QStringLiteral("../lib/") + name)), QStringLiteral(TIDEWIRE_MEDIA_MODULE)};
}

}  // namespace media_module

using media_module::api;
using media_module::fail;

// --- image_codec ---------------------------------------------------------------------------

namespace image_codec {

std::optional<SourceInfo> openSource(const QString& path, const ImageLimits& limits, const media::Deadline& deadline,
                                     QString* error) {
    if (const auto* a = api()) return a->openSource(path, limits, deadline, error);
    return fail<std::optional<SourceInfo>>(error, std::nullopt);
}

int decodeImages(const QString& path, const SourceInfo& info, bool applyOrientation, const ImageLimits& limits,
                 const media::Deadline& deadline, const std::function<bool(int, Raster&)>& sink, QString* error) {
    if (const auto* a = api()) return a->decodeImages(path, info, applyOrientation, limits, deadline, sink, error);
    return fail(error, -1);
}

bool withFirstImage(const QString& path, const SourceInfo& info, const ImageLimits& limits,
                    const media::Deadline& deadline, const std::function<void(const ImageView&, bool)>& use,
                    QString* error) {
    if (const auto* a = api()) return a->withFirstImage(path, info, limits, deadline, use, error);
    return fail(error, false);
}

bool streamFirstImage(const QString& path, const SourceInfo& info, const ImageLimits& limits,
                      const media::Deadline& deadline, const std::function<bool(int, int, int, bool)>& begin,
                      const std::function<void(const std::uint8_t*)>& row, QString* error) {
    if (const auto* a = api()) return a->streamFirstImage(path, info, limits, deadline, begin, row, error);
    return fail(error, false);
}

std::optional<Raster> makeThumbnail(const QString& path, const SourceInfo& info, int maxDimension,
                                    const ImageLimits& limits, const media::Deadline& deadline, bool* hasAlpha,
                                    QString* error) {
    if (const auto* a = api()) return a->makeThumbnail(path, info, maxDimension, limits, deadline, hasAlpha, error);
    return fail<std::optional<Raster>>(error, std::nullopt);
}

std::int64_t decodeMemoryEstimate(const SourceInfo& info, DecodeUse use) {
    if (const auto* a = api()) return a->decodeMemoryEstimate(info, use);
    return 0;  // nothing will be decoded
}

void thumbnailSize(int width, int height, int maxDimension, int* outWidth, int* outHeight) {
    if (const auto* a = api()) return a->thumbnailSize(width, height, maxDimension, outWidth, outHeight);
    *outWidth = width;
    *outHeight = height;
}

bool imageHasAlpha(const SourceInfo& info, const ImageView& image) {
    if (const auto* a = api()) return a->imageHasAlpha(info, image);
    return info.hasAlpha;
}

bool writePNG(const QString& path, const ImageView& image, bool withAlpha, const media::Deadline& deadline,
              QString* error) {
    if (const auto* a = api()) return a->writePNG(path, image, withAlpha, deadline, error);
    return fail(error, false);
}

bool writeJPEG(const QString& path, const ImageView& image, double quality, const media::Deadline& deadline,
               QString* error) {
    if (const auto* a = api()) return a->writeJPEG(path, image, quality, deadline, error);
    return fail(error, false);
}

PngRowWriter::PngRowWriter() {
    if (const auto* a = api()) a->pngRowWriterMake(this);
}

PngRowWriter::~PngRowWriter() {
    if (m) api()->pngRowWriterEnd(this);
}

bool PngRowWriter::open(const QString& path, int width, int height, int channels, bool withAlpha, QString* error) {
    if (!m) return fail(error, false);
    return (this->*api()->pngRowWriterOpen)(path, width, height, channels, withAlpha, error);
}

bool PngRowWriter::writeRow(const std::uint8_t* row) { return m && (this->*api()->pngRowWriterWriteRow)(row); }

bool PngRowWriter::finish(QString* error) {
    if (!m) return fail(error, false);
    return (this->*api()->pngRowWriterFinish)(error);
}

GifWriter::~GifWriter() {
    if (m_gif) api()->gifWriterEnd(this);
}

bool GifWriter::open(const QString& path, int width, int height, int loopCount, QString* error) {
    if (const auto* a = api()) return (this->*a->gifWriterOpen)(path, width, height, loopCount, error);
    return fail(error, false);
}

bool GifWriter::addFrame(const Raster& frame, double delaySeconds, const media::Deadline& deadline, QString* error) {
    if (const auto* a = api()) return (this->*a->gifWriterAddFrame)(frame, delaySeconds, deadline, error);
    return fail(error, false);
}

bool GifWriter::finish(QString* error) {
    if (const auto* a = api()) return (this->*a->gifWriterFinish)(error);
    return fail(error, false);
}

}  // namespace image_codec

// --- audio_pipeline ------------------------------------------------------------------------

namespace audio_pipeline {

Converter::Converter(const media::Deadline& deadline) {
    if (const auto* a = api()) a->converterMake(this, deadline);
}

Converter::~Converter() {
    if (m) api()->converterEnd(this);
}

bool Converter::openSource(const QString& path, QString* error) {
    if (!m) return fail(error, false);
    return (this->*api()->converterOpenSource)(path, error);
}
bool Converter::hasAudioStream() const { return m && (this->*api()->converterHasAudioStream)(); }
bool Converter::openDecoder(QString* error) {
    if (!m) return fail(error, false);
    return (this->*api()->converterOpenDecoder)(error);
}
int Converter::sourceSampleRate() const { return m ? (this->*api()->converterSourceSampleRate)() : 0; }
int Converter::sourceChannels() const { return m ? (this->*api()->converterSourceChannels)() : 0; }
QByteArray Converter::pcmEncoderForDecodedFormat() const {
    return m ? (this->*api()->converterPcmEncoderForDecodedFormat)() : QByteArray();
}
bool Converter::openEncoder(const EncoderSettings& settings, QString* error) {
    if (!m) return fail(error, false);
    return (this->*api()->converterOpenEncoder)(settings, error);
}
bool Converter::openOutput(const QString& path, const char* muxer, QString* error) {
    if (!m) return fail(error, false);
    return (this->*api()->converterOpenOutput)(path, muxer, error);
}
bool Converter::writeHeader(QString* error) {
    if (!m) return fail(error, false);
    return (this->*api()->converterWriteHeader)(error);
}
bool Converter::run() { return m && (this->*api()->converterRun)(); }
int Converter::readerStatus() const { return m ? (this->*api()->converterReaderStatus)() : 0; }
int Converter::writerStatus() const { return m ? (this->*api()->converterWriterStatus)() : 0; }
QString Converter::readerError() const {
    if (m) return (this->*api()->converterReaderError)();
    QString why;
    media_module::api(&why);
    return why;  // no converter was made: the module is missing
}
QString Converter::writerError() const { return m ? (this->*api()->converterWriterError)() : QString(); }
std::int64_t Converter::framesRead() const { return m ? (this->*api()->converterFramesRead)() : 0; }
std::int64_t Converter::framesWritten() const { return m ? (this->*api()->converterFramesWritten)() : 0; }
void Converter::closeOutput() {
    if (m) (this->*api()->converterCloseOutput)();
}

}  // namespace audio_pipeline

// --- video_transcode -----------------------------------------------------------------------

namespace video_transcode {

std::optional<SourceInfo> probeSource(const QString& path, const media::Deadline& deadline) {
    if (const auto* a = api()) return a->probeSource(path, deadline);
    return std::nullopt;
}

EncodePass::EncodePass(const QString& source, const SourceInfo& info, const PassSettings& settings,
                       const media::Deadline& deadline) {
    if (const auto* a = api()) a->encodePassMake(this, source, info, settings, deadline);
}

EncodePass::~EncodePass() {
    if (m) api()->encodePassEnd(this);
}

EncodePass::Setup EncodePass::open(const QString& output, QString* error) {
    if (!m) return fail(error, Setup::reader);
    return (this->*api()->encodePassOpen)(output, error);
}
void EncodePass::run() {
    if (m) (this->*api()->encodePassRun)();
}
int EncodePass::readerStatus() const { return m ? (this->*api()->encodePassReaderStatus)() : 0; }
int EncodePass::writerStatus() const { return m ? (this->*api()->encodePassWriterStatus)() : 0; }
QString EncodePass::readerError() const { return m ? (this->*api()->encodePassReaderError)() : QString(); }
QString EncodePass::writerError() const { return m ? (this->*api()->encodePassWriterError)() : QString(); }

}  // namespace video_transcode

// --- sticker_images ------------------------------------------------------------------------

namespace sticker_images {

std::optional<image_codec::Raster> decodeFirstImage(const QByteArray& bytes, const Limits& limits, QString* error) {
    if (const auto* a = api()) return a->decodeFirstImage(bytes, limits, error);
    return fail<std::optional<image_codec::Raster>>(error, std::nullopt);
}

std::optional<image_codec::Raster> renderSquare(const image_codec::Raster& image, int side, QString* error) {
    if (const auto* a = api()) return a->renderSquare(image, side, error);
    return fail<std::optional<image_codec::Raster>>(error, std::nullopt);
}

bool heicEncoderAvailable() {
    const auto* a = api();
    return a && a->heicEncoderAvailable();
}

std::optional<QByteArray> encodeHEIC(const image_codec::Raster& image, std::optional<double> quality,
                                     const std::optional<Properties>& properties, QString* error) {
    if (const auto* a = api()) return a->encodeHEIC(image, quality, properties, error);
    return fail<std::optional<QByteArray>>(error, std::nullopt);
}

std::optional<HeicInfo> readHEIC(const QByteArray& bytes, QString* error) {
    if (const auto* a = api()) return a->readHEIC(bytes, error);
    return fail<std::optional<HeicInfo>>(error, std::nullopt);
}

}  // namespace sticker_images
