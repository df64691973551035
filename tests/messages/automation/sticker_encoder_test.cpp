// The standalone sticker's HEIC: read back with libheif (the first frame only, its pixels, the
// quality, the TIFF and IPTC properties), and the inputs it refuses before any decoder sees them.

#include "messages/automation/sticker_encoder.h"
#include "messages/automation/ax_primitives.h"
#include "platform/media/sticker_images.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QFile>

#include <libheif/heif.h>

#include <cmath>
#include <memory>

namespace {

using media_fixtures::Picture;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray pngBytes(const testing_support::ScratchDir& dir, const Picture& p, bool alpha = true) {
    const QString path = dir.file(QStringLiteral("in-%1x%2.png").arg(p.width).arg(p.height));
    EXPECT_TRUE(media_fixtures::writePNG(path, p, alpha));
    return readAll(path);
}

// What libheif itself reads from a HEIC in memory.
struct HeifReadBack {
    int topLevelImages = 0;
    int width = 0;
    int height = 0;
    bool hasAlpha = false;
    Picture pixels;
    QByteArray exif;  // the Exif block after its TIFF-offset prefix
    QByteArray iptc;
    QByteArray hevcConfigAndStream;  // the primary image's coded data, as libheif hands it out
};

std::optional<HeifReadBack> readBack(const QByteArray& heic) {
    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
    if (heif_context_read_from_memory(ctx.get(), heic.constData(), size_t(heic.size()), nullptr).code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) return std::nullopt;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw, heif_image_handle_release);
    HeifReadBack r;
    r.topLevelImages = heif_context_get_number_of_top_level_images(ctx.get());
    r.width = heif_image_handle_get_width(handle.get());
    r.height = heif_image_handle_get_height(handle.get());
    r.hasAlpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* image = nullptr;
    if (heif_decode_image(handle.get(), &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    r.pixels = Picture::filled(r.width, r.height, 0);
    for (int y = 0; y < r.height; ++y)
        std::memcpy(r.pixels.rgba.data() + size_t(y) * r.width * 4, plane + size_t(y) * stride, size_t(r.width) * 4);
    heif_image_release(image);
    heif_item_id ids[8];
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), nullptr, ids, 8);
    for (int i = 0; i < n; ++i) {
        QByteArray block(qsizetype(heif_image_handle_get_metadata_size(handle.get(), ids[i])), '\0');
        heif_image_handle_get_metadata(handle.get(), ids[i], block.data());
        const QByteArray type = heif_image_handle_get_metadata_type(handle.get(), ids[i]);
        if (type == "Exif") {
            const quint32 offset =
                (quint8(block[0]) << 24) | (quint8(block[1]) << 16) | (quint8(block[2]) << 8) | quint8(block[3]);
            r.exif = block.mid(4 + offset);
        }
        if (type == "iptc") r.iptc = block;
    }
    return r;
}

// The channels of a pixel are within `tolerance` of the colour (0xRRGGBBAA).
::testing::AssertionResult near(std::uint32_t got, std::uint32_t want, int tolerance) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const int a = int((got >> shift) & 0xff), b = int((want >> shift) & 0xff);
        if (std::abs(a - b) > tolerance)
            return ::testing::AssertionFailure() << std::hex << "got 0x" << got << ", want 0x" << want;
    }
    return ::testing::AssertionSuccess();
}

struct EncoderTest : ::testing::Test {
    testing_support::ScopedHome home;
    testing_support::ScratchDir dir;
    ~EncoderTest() override { MessagesUIAutomation::setTuning(AutomationTuning{}); }
};

TEST_F(EncoderTest, TheOutputCarriesTheTagsTheCaptionAndThePicture) {
    Picture p = Picture::split(120, 80, 0xff0000ff, 0x0000ffff);
    for (int x = 0; x < 120; ++x) p.set(x, 0, 0x00000000);  // a transparent top row
    const QByteArray png = pngBytes(dir, p);
    const QString id = QStringLiteral("2F1E3C4D-0000-4000-8000-00000000ABCD");
    const QString description = QStringLiteral("Thumbs up — «merci»");
    testing_support::LogCapture log;
    const std::optional<QByteArray> heic = StickerEncoder::makeAdaptiveHEIC(png, id, description);
    ASSERT_TRUE(heic) << log.text().toStdString();

    const auto back = readBack(*heic);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->topLevelImages, 1);
    EXPECT_EQ(back->width, 120);
    EXPECT_EQ(back->height, 80);
    EXPECT_TRUE(back->hasAlpha);
    EXPECT_TRUE(near(back->pixels.at(20, 40), 0xff0000ff, 12));
    EXPECT_TRUE(near(back->pixels.at(100, 40), 0x0000ffff, 12));
    EXPECT_EQ(back->pixels.at(60, 0) & 0xff, 0u);

    // The TIFF entries are IFD0 of the Exif block, NUL-terminated ASCII-typed texts in UTF-8.
    ASSERT_TRUE(back->exif.startsWith(QByteArray("MM\0*", 4)));
    EXPECT_TRUE(back->exif.contains(id.toUtf8() + '\0'));
    EXPECT_TRUE(back->exif.contains(description.toUtf8() + '\0'));
    EXPECT_TRUE(back->exif.contains(QByteArray("Apple TextKit\0", 14)));
    // The caption is IPTC-IIM dataset 2:120, in UTF-8 (1:90 ESC % G).
    EXPECT_TRUE(back->iptc.contains(QByteArray("\x1c\x01\x5a\x00\x03\x1b%G", 8)));
    const QByteArray caption = description.toUtf8();
    EXPECT_TRUE(back->iptc.contains(QByteArray("\x1c\x02\x78", 3) + char(caption.size() >> 8) +
                                    char(caption.size() & 0xff) + caption));

    // The platform's reader gives the same properties.
    const auto info = sticker_images::readHEIC(*heic, nullptr);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->properties.documentName, id);
    EXPECT_EQ(info->properties.imageDescription, description);
    EXPECT_EQ(info->properties.software, QStringLiteral("Apple TextKit"));
    EXPECT_EQ(info->properties.caption, description);
}

// The picture libheif itself makes of `p` at lossy quality `quality` (0..100), decoded again.
Picture libheifRoundTrip(const Picture& p, int quality) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_encoder_set_lossy_quality(encoder, quality);
    heif_image* image = nullptr;
    heif_image_create(p.width, p.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image);
    heif_image_add_plane(image, heif_channel_interleaved, p.width, p.height, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < p.height; ++y)
        std::memcpy(plane + size_t(y) * stride, p.rgba.data() + size_t(y) * p.width * 4, size_t(p.width) * 4);
    heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
    QByteArray bytes;
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* out) {
                           static_cast<QByteArray*>(out)->append(static_cast<const char*>(data), qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    heif_context_write(ctx, &writer, &bytes);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    const auto back = readBack(bytes);
    return back ? back->pixels : Picture{};
}

TEST_F(EncoderTest, TheQualityIsNinetyPercent) {
    // The HEVC encoder is deterministic: the sticker's picture decodes to exactly what libheif
    // makes of the same pixels at lossy quality 90, and not to what it makes at 50.
    Picture p = Picture::split(64, 48, 0x20c040ff, 0xc02040ff);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            if ((x * 7 + y * 3) % 11 < 4) p.set(x, y, 0x102030ff + (std::uint32_t(x * 4) << 16));
    const auto heic = StickerEncoder::makeAdaptiveHEIC(pngBytes(dir, p), "id", "d");
    ASSERT_TRUE(heic);
    const auto back = readBack(*heic);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels.rgba, libheifRoundTrip(p, 90).rgba);
    EXPECT_NE(back->pixels.rgba, libheifRoundTrip(p, 50).rgba);
}

TEST_F(EncoderTest, AnAnimationGivesAStillOfItsFirstFrame) {
    const QList<Picture> frames{Picture::filled(40, 40, 0xff0000ff), Picture::filled(40, 40, 0x00ff00ff),
                                Picture::filled(40, 40, 0x0000ffff)};
    const QString gif = dir.file("anim.gif");
    const QString apng = dir.file("anim.png");
    ASSERT_TRUE(media_fixtures::writeAnimatedGIF(gif, frames, 10));
    ASSERT_TRUE(media_fixtures::writeAPNG(apng, frames, {10, 10, 10}, 0));
    for (const QString& path : {gif, apng}) {
        SCOPED_TRACE(path.toStdString());
        const auto heic = StickerEncoder::makeAdaptiveHEIC(readAll(path), "id", "first frame");
        ASSERT_TRUE(heic);
        const auto back = readBack(*heic);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->topLevelImages, 1);
        EXPECT_TRUE(near(back->pixels.at(20, 20), 0xff0000ff, 16));
    }
}

TEST_F(EncoderTest, UnreadableOrOversizedBytesAreRefusedWithTheirCount) {
    AutomationTuning t;
    t.maxStickerBytes = 4096;
    t.maxStickerSide = 1000;
    t.maxStickerPixels = 200'000;
    MessagesUIAutomation::setTuning(t);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Case> cases{
        {"empty", QByteArray()},
        {"not an image", QByteArray("GIF89a but not really, just text that claims to be one")},
        {"too many bytes", QByteArray(5000, 'x')},
        // Small files whose headers declare pictures over the pixel and side limits.
        {"too long a side", pngBytes(dir, Picture::filled(1200, 2, 0xffffffff))},
        {"too many pixels", pngBytes(dir, Picture::filled(500, 500, 0xffffffff))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log;
        EXPECT_FALSE(StickerEncoder::makeAdaptiveHEIC(c.bytes, "id", "d"));
        EXPECT_TRUE(log.contains(QStringLiteral("StickerEncoder.makeAdaptiveHEIC() - failed to decode source bytes (") +
                                 QString::number(c.bytes.size()) + QStringLiteral(" bytes)")))
            << log.text().toStdString();
    }
}

}  // namespace
