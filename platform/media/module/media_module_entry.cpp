// The one symbol the media module exports: its table.

#include "platform/media/media_api.h"

#include <new>

namespace {

media_module::Api makeApi() {
    using namespace image_codec;
    using audio_pipeline::Converter;
    using video_transcode::EncodePass;
    // Nothing is value-initialised here, so a field that gets no assignment below holds only what
    // its own default initialiser gives it, if it has one. A new field in the table therefore
    // needs its line in this function.
    media_module::Api a;
    a.openSource = &openSource;
    a.decodeImages = &decodeImages;
    a.withFirstImage = &withFirstImage;
    a.streamFirstImage = &streamFirstImage;
    a.makeThumbnail = &makeThumbnail;
    a.decodeMemoryEstimate = &decodeMemoryEstimate;
    a.thumbnailSize = &thumbnailSize;
    a.imageHasAlpha = &imageHasAlpha;
    a.writePNG = &writePNG;
    a.writeJPEG = &writeJPEG;
    // A constructor has no address to take, so a lambda stands in for it. The object is built in
    // storage that the caller supplies, which must be large enough and suitably aligned for the
    // type.
    a.pngRowWriterMake = [](void* where) { new (where) PngRowWriter; };
    // Runs the destructor only. The storage is not freed and stays with whoever supplied it.
    a.pngRowWriterEnd = [](PngRowWriter* w) { w->~PngRowWriter(); };
    a.pngRowWriterOpen = &PngRowWriter::open;
    a.pngRowWriterWriteRow = &PngRowWriter::writeRow;
    a.pngRowWriterFinish = &PngRowWriter::finish;
    a.gifWriterEnd = [](GifWriter* w) { w->~GifWriter(); };
    a.gifWriterOpen = &GifWriter::open;
    a.gifWriterAddFrame = &GifWriter::addFrame;
    a.gifWriterFinish = &GifWriter::finish;

    a.converterMake = [](void* where, const media::Deadline& d) { new (where) Converter(d); };
    a.converterEnd = [](Converter* c) { c->~Converter(); };
    a.converterOpenSource = &Converter::openSource;
    a.converterHasAudioStream = &Converter::hasAudioStream;
    a.converterOpenDecoder = &Converter::openDecoder;
    a.converterSourceSampleRate = &Converter::sourceSampleRate;
    a.converterSourceChannels = &Converter::sourceChannels;
    a.converterPcmEncoderForDecodedFormat = &Converter::pcmEncoderForDecodedFormat;
    a.converterOpenEncoder = &Converter::openEncoder;
    a.converterOpenOutput = &Converter::openOutput;
    a.converterWriteHeader = &Converter::writeHeader;
    a.converterRun = &Converter::run;
    a.converterReaderStatus = &Converter::readerStatus;
    a.converterWriterStatus = &Converter::writerStatus;
    a.converterReaderError = &Converter::readerError;
    a.converterWriterError = &Converter::writerError;
    a.converterFramesRead = &Converter::framesRead;
    a.converterFramesWritten = &Converter::framesWritten;
    a.converterCloseOutput = &Converter::closeOutput;

    a.probeSource = &video_transcode::probeSource;
    // The pass keeps references to info, settings and deadline, so these three must outlive it;
    // the source path is copied.
    a.encodePassMake = [](void* where, const QString& source, const video_transcode::SourceInfo& info,
                          const video_transcode::PassSettings& settings, const media::Deadline& deadline) {
        new (where) EncodePass(source, info, settings, deadline);
    };
    // Needed for each pass that was made, since the destructor is what deletes the pass's inner
    // state with its decoders, graphs and encoders.
    a.encodePassEnd = [](EncodePass* p) { p->~EncodePass(); };
    a.encodePassOpen = &EncodePass::open;
    a.encodePassRun = &EncodePass::run;
    a.encodePassReaderStatus = &EncodePass::readerStatus;
    a.encodePassWriterStatus = &EncodePass::writerStatus;
    a.encodePassReaderError = &EncodePass::readerError;
    a.encodePassWriterError = &EncodePass::writerError;

    a.decodeFirstImage = &sticker_images::decodeFirstImage;
    a.renderSquare = &sticker_images::renderSquare;
    a.heicEncoderAvailable = &sticker_images::heicEncoderAvailable;
    a.encodeHEIC = &sticker_images::encodeHEIC;
    a.readHEIC = &sticker_images::readHEIC;
    return a;
}

}  // namespace

// C linkage keeps the symbol's name unmangled, so it can be looked up by that exact string, and
// default visibility exports it even if the rest of the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const media_module::Api* tidewire_media_api() {
    // Filled on the first call. The language makes this happen once even when several threads
    // arrive together, and later calls return the same pointer, which the caller must not free.
    static const media_module::Api api = makeApi();
    return &api;
}
