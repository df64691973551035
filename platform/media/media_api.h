#pragma once
// The table through which the platform reaches its media module: every operation of the media
// headers (image_codec.h, audio_pipeline.h, video_transcode.h, sticker_images.h), implemented in
// the module (platform/media/module/, a shared library linking FFmpeg, libheif and the image
// libraries) and loaded on first use, so a process that converts nothing never maps them.
// Classes are reached as member functions of the module's own definitions (the headers are the
// same on both sides); objects are made and ended inside the module. Private to platform/media.

#include "platform/media/audio_pipeline.h"
#include "platform/media/image_codec.h"
#include "platform/media/sticker_images.h"
#include "platform/media/video_transcode.h"

#include <QString>

#include <cstddef>

namespace media_module {

inline constexpr int kApiVersion = 1;
// The module's exported entry: `const Api* tidewire_media_api()`.
inline constexpr const char* kEntryName = "tidewire_media_api";

struct Api {
    int version = kApiVersion;
    std::size_t size = sizeof(Api);

    // image_codec
    decltype(&image_codec::openSource) openSource = nullptr;
    decltype(&image_codec::decodeImages) decodeImages = nullptr;
    decltype(&image_codec::withFirstImage) withFirstImage = nullptr;
    decltype(&image_codec::streamFirstImage) streamFirstImage = nullptr;
    decltype(&image_codec::makeThumbnail) makeThumbnail = nullptr;
    decltype(&image_codec::decodeMemoryEstimate) decodeMemoryEstimate = nullptr;
    decltype(&image_codec::thumbnailSize) thumbnailSize = nullptr;
    decltype(&image_codec::imageHasAlpha) imageHasAlpha = nullptr;
    decltype(&image_codec::writePNG) writePNG = nullptr;
    decltype(&image_codec::writeJPEG) writeJPEG = nullptr;
    void (*pngRowWriterMake)(void* where) = nullptr;
    void (*pngRowWriterEnd)(image_codec::PngRowWriter*) = nullptr;
    decltype(&image_codec::PngRowWriter::open) pngRowWriterOpen = nullptr;
    decltype(&image_codec::PngRowWriter::writeRow) pngRowWriterWriteRow = nullptr;
    decltype(&image_codec::PngRowWriter::finish) pngRowWriterFinish = nullptr;
    void (*gifWriterEnd)(image_codec::GifWriter*) = nullptr;
    decltype(&image_codec::GifWriter::open) gifWriterOpen = nullptr;
    decltype(&image_codec::GifWriter::addFrame) gifWriterAddFrame = nullptr;
    decltype(&image_codec::GifWriter::finish) gifWriterFinish = nullptr;

    // audio_pipeline
    void (*converterMake)(void* where, const media::Deadline& deadline) = nullptr;
    void (*converterEnd)(audio_pipeline::Converter*) = nullptr;
    decltype(&audio_pipeline::Converter::openSource) converterOpenSource = nullptr;
    decltype(&audio_pipeline::Converter::hasAudioStream) converterHasAudioStream = nullptr;
    decltype(&audio_pipeline::Converter::openDecoder) converterOpenDecoder = nullptr;
    decltype(&audio_pipeline::Converter::sourceSampleRate) converterSourceSampleRate = nullptr;
    decltype(&audio_pipeline::Converter::sourceChannels) converterSourceChannels = nullptr;
    decltype(&audio_pipeline::Converter::pcmEncoderForDecodedFormat) converterPcmEncoderForDecodedFormat = nullptr;
    decltype(&audio_pipeline::Converter::openEncoder) converterOpenEncoder = nullptr;
    decltype(&audio_pipeline::Converter::openOutput) converterOpenOutput = nullptr;
    decltype(&audio_pipeline::Converter::writeHeader) converterWriteHeader = nullptr;
    decltype(&audio_pipeline::Converter::run) converterRun = nullptr;
    decltype(&audio_pipeline::Converter::readerStatus) converterReaderStatus = nullptr;
    decltype(&audio_pipeline::Converter::writerStatus) converterWriterStatus = nullptr;
    decltype(&audio_pipeline::Converter::readerError) converterReaderError = nullptr;
    decltype(&audio_pipeline::Converter::writerError) converterWriterError = nullptr;
    decltype(&audio_pipeline::Converter::framesRead) converterFramesRead = nullptr;
    decltype(&audio_pipeline::Converter::framesWritten) converterFramesWritten = nullptr;
    decltype(&audio_pipeline::Converter::closeOutput) converterCloseOutput = nullptr;

    // video_transcode
    decltype(&video_transcode::probeSource) probeSource = nullptr;
    void (*encodePassMake)(void* where, const QString& source, const video_transcode::SourceInfo& info,
                           const video_transcode::PassSettings& settings, const media::Deadline& deadline) = nullptr;
    void (*encodePassEnd)(video_transcode::EncodePass*) = nullptr;
    decltype(&video_transcode::EncodePass::open) encodePassOpen = nullptr;
    decltype(&video_transcode::EncodePass::run) encodePassRun = nullptr;
    decltype(&video_transcode::EncodePass::readerStatus) encodePassReaderStatus = nullptr;
    decltype(&video_transcode::EncodePass::writerStatus) encodePassWriterStatus = nullptr;
    decltype(&video_transcode::EncodePass::readerError) encodePassReaderError = nullptr;
    decltype(&video_transcode::EncodePass::writerError) encodePassWriterError = nullptr;

    // sticker_images
    decltype(&sticker_images::decodeFirstImage) decodeFirstImage = nullptr;
    decltype(&sticker_images::renderSquare) renderSquare = nullptr;
    decltype(&sticker_images::heicEncoderAvailable) heicEncoderAvailable = nullptr;
    decltype(&sticker_images::encodeHEIC) encodeHEIC = nullptr;
    decltype(&sticker_images::readHEIC) readHEIC = nullptr;
};

using Entry = const Api* (*)();

// The loaded module's table, loading it on the first call (thread-safe); null when it cannot be
// loaded, with the reason in *why.
const Api* api(QString* why = nullptr);
// Whether this process has loaded the module (for footprint checks).
bool loaded();
// Where the module is looked for: <executable dir>/lib/, <executable dir>/../lib/, then the
// build tree's own lib folder.
QStringList candidatePaths();

}  // namespace media_module
