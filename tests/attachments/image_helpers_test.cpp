/*
 * Exercises the ImageHelpers conversions on real files: a fixture helper writes a source picture
 * into the scratch folder, a conversion turns it into a new file under media::outputDirectory(),
 * and the test decodes that file again to look at size, codec and a few pixels. Failure tests also
 * compare the list of output files before and after, since a refused conversion has to leave
 * nothing behind. Log lines are compared as literal text, so a changed message in the helpers
 * needs the same change here. Later tests pass a MediaTuning with shrunken limits, which makes the
 * pixel, time and memory bounds reachable with small pictures.
 */
#include "attachments/image_helpers.h"
#include "attachments/conversion_memory.h"
#include "attachments/conversion_pool.h"

#include "media_test_support.h"
#include "platform/media/media_support.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrent>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace media_fixtures;
using media_test::LogCapture;

namespace {

// Pixels are packed as 0xRRGGBBAA: red in the top byte, alpha in the lowest. Code that takes a
// channel out shifts by 24, 16, 8 or 0 accordingly.
constexpr std::uint32_t kRed = 0xff0000ff;
constexpr std::uint32_t kBlue = 0x0000ffff;
constexpr std::uint32_t kGreen = 0x00ff00ff;

// Looks at red and blue alone, with wide margins, because JPEG and HEVC do not give back exact
// colours. Green passes neither test, as both of its tested channels are 0, but yellow would count
// as reddish since the green channel is ignored.
bool isReddish(std::uint32_t v) { return (v >> 24) > 180 && ((v >> 8) & 0xff) < 90; }
bool isBluish(std::uint32_t v) { return (v >> 24) < 90 && ((v >> 8) & 0xff) > 180; }

QByteArray readAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

class ImageHelpersTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tests can use the same file names,
    // such as anim.png, without sharing a ScratchDir object.
    testing_support::ScratchDir dir;
};

}  // namespace

TEST(ImageHelpersNames, ImageExtensionTable) {
    // The mixed spellings pin down that letter case does not matter.
    for (const char* yes : {"HEIC", "heif", "png", "Jpg", "jpeg", "gif", "tiff", "tif", "bmp", "webp"})
        EXPECT_TRUE(ImageHelpers::isImageExtension(yes)) << yes;
    // "pngx" guards against matching a mere prefix, and the empty string stands for a file without
    // an extension.
    for (const char* no : {"svg", "", "mov", "pngx"}) EXPECT_FALSE(ImageHelpers::isImageExtension(no)) << no;
}

TEST(ImageHelpersNames, OutputNameKeepsTheStemAndAddsEightCharacters) {
    // Anchored at both ends, so the folder and the old extension have to be gone from the name.
    // Only upper-case hex digits are accepted.
    const QRegularExpression withExt("^IMG_0042-[0-9A-F]{8}\\.png$");
    EXPECT_TRUE(withExt.match(ImageHelpers::temporaryOutputName("/x/y/IMG_0042.HEIC", "png")).hasMatch());
    const QRegularExpression noExt("^noext-[0-9A-F]{8}\\.jpg$");
    EXPECT_TRUE(noExt.match(ImageHelpers::temporaryOutputName("/x/noext", "jpg")).hasMatch());
    // Two calls with the same arguments have to differ; otherwise converting one source twice
    // would aim at the same output file.
    EXPECT_NE(ImageHelpers::temporaryOutputName("/a.png", "png"), ImageHelpers::temporaryOutputName("/a.png", "png"));
    // Despite the name this is a plain file path, as it goes straight into QFileInfo.
    const QString url = ImageHelpers::temporaryOutputURL("/x/IMG_0042.HEIC", "png");
    EXPECT_EQ(QFileInfo(url).absolutePath(), media::outputDirectory());
    EXPECT_TRUE(withExt.match(QFileInfo(url).fileName()).hasMatch());
}

TEST_F(ImageHelpersTest, HeicToPNGIsUprightInAPrivateFolder) {
    // Stored left red / right blue, recorded as "turn 90 degrees clockwise to show".
    const QString src = dir.file("IMG_0042.HEIC");
    ASSERT_TRUE(writeHEIC(src, Picture::split(64, 48, kRed, kBlue), 6));
    LogCapture log;
    const auto out = ImageHelpers::heicToPNG(src);
    ASSERT_TRUE(out);
    EXPECT_TRUE(QRegularExpression("/IMG_0042-[0-9A-F]{8}\\.png$").match(*out).hasMatch()) << out->toStdString();
    EXPECT_EQ(QFileInfo(*out).absolutePath(), media::outputDirectory());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(media::outputDirectory()).constData(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits. 0700 means
    // that the owner alone can enter, list or change the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto probed = probe(*out);
    ASSERT_TRUE(probed);
    ASSERT_TRUE(probed->first("video"));
    EXPECT_EQ(probed->first("video")->codec, "png");
    const auto picture = decodeFirstPicture(*out);
    ASSERT_TRUE(picture);
    // The 64 x 48 stored picture comes out as 48 x 64. Sides that are still 64 x 48 would mean the
    // turn was merely recorded in the output or lost.
    EXPECT_EQ(picture->width, 48);
    EXPECT_EQ(picture->height, 64);
    // Turned clockwise, the stored left (red) half is now on top.
    EXPECT_TRUE(isReddish(picture->at(24, 8)));
    // Rows 8 and 56 lie 24 rows from the colour boundary at row 32, so blurring around the edge by
    // the lossy codec cannot reach the samples.
    EXPECT_TRUE(isBluish(picture->at(24, 56)));
    EXPECT_TRUE(log.contains("ImageHelpers.heicToPNG() - START - Source: " + src));
    EXPECT_TRUE(log.contains("ImageHelpers.heicToPNG() - SUCCESS - Output: " + *out + " (" +
                             QString::number(QFileInfo(*out).size()) + " bytes)"));
}

TEST_F(ImageHelpersTest, HeicToPNGKeepsAlpha) {
    const QString src = dir.file("alpha.heic");
    Picture p = Picture::filled(32, 32, 0x00ff0080);
    ASSERT_TRUE(writeHEIC(src, p, 1, true));
    const auto out = ImageHelpers::heicToPNG(src);
    ASSERT_TRUE(out);
    const auto picture = decodeFirstPicture(*out);
    ASSERT_TRUE(picture);
    // HEIC alpha passes through a lossy encoder here, so the half-transparent 0x80 is compared
    // with some slack. A dropped alpha channel would read 0xff and fail by far.
    EXPECT_NEAR(int(picture->at(16, 16) & 0xff), 0x80, 8);
}

TEST_F(ImageHelpersTest, ContentDecidesNotTheExtension) {
    // A .heic that holds JPEG data is decoded as the JPEG it is.
    const QString src = dir.file("liar.heic");
    ASSERT_TRUE(writeJPEG(src, Picture::filled(40, 30, kGreen)));
    const auto out = ImageHelpers::heicToPNG(src);
    ASSERT_TRUE(out);
    const auto picture = decodeFirstPicture(*out);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 40);
    EXPECT_EQ(picture->height, 30);
}

TEST_F(ImageHelpersTest, ApngToAnimatedGIFKeepsFramesDelaysAndLoops) {
    const QString src = dir.file("sticker.png");
    const QList<Picture> frames = {Picture::filled(24, 16, kRed), Picture::filled(24, 16, kGreen),
                                   Picture::filled(24, 16, kBlue)};
    // The delays given here are only placeholders, since the patch below replaces them. The final
    // 3 is the play count, which has to reappear in the GIF and in the log line.
    ASSERT_TRUE(writeAPNG(src, frames, {10, 20, 30}, 3));
    // Frame 2 gets no usable delay (numerator 0): it plays for the default 0.04 s.
    ASSERT_TRUE(patchFrameDelays(src, {{10, 100}, {25, 100}, {0, 100}}));
    ASSERT_TRUE(ImageHelpers::isAnimatedPNG(src));
    LogCapture log;
    const auto out = ImageHelpers::apngToAnimatedGIF(src);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->endsWith(".gif"));
    const auto probed = probe(*out);
    ASSERT_TRUE(probed);
    const StreamProbe* v = probed->first("video");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->codec, "gif");
    EXPECT_EQ(v->width, 24);
    EXPECT_EQ(v->height, 16);
    ASSERT_EQ(v->packets, 3);
    // GIF counts delays in hundredths of a second, so 0.10, 0.25 and 0.04 are stored exactly as
    // 10, 25 and 4. The tolerance is there for floating point, not for rounding by the format.
    EXPECT_NEAR(v->packetDurations[0], 0.10, 0.001);
    EXPECT_NEAR(v->packetDurations[1], 0.25, 0.001);
    EXPECT_NEAR(v->packetDurations[2], 0.04, 0.001);
    EXPECT_EQ(gifLoopCount(*out), 3);
    EXPECT_TRUE(log.contains(" bytes, 3 frames, loop=3)"));
    const auto first = decodeFirstPicture(*out);
    ASSERT_TRUE(first);
    EXPECT_TRUE(isReddish(first->at(12, 8)));
}

TEST_F(ImageHelpersTest, ApngWithoutPlayCountLoopsForever) {
    const QString src = dir.file("forever.png");
    ASSERT_TRUE(writeAPNG(src, {Picture::filled(8, 8, kRed), Picture::filled(8, 8, kBlue)}, {5, 5}, 0));
    const auto out = ImageHelpers::apngToAnimatedGIF(src);
    ASSERT_TRUE(out);
    // Zero means "repeat without end" in an animated PNG and in a GIF's loop extension alike, so
    // the value carries over unchanged.
    EXPECT_EQ(gifLoopCount(*out), 0);
}

TEST_F(ImageHelpersTest, ApngFirstFrameToPNG) {
    const QString src = dir.file("anim.png");
    ASSERT_TRUE(writeAPNG(src, {Picture::filled(20, 10, kBlue), Picture::filled(20, 10, kRed)}, {10, 10}, 0));
    const auto out = ImageHelpers::apngFirstFrameToPNG(src);
    ASSERT_TRUE(out);
    // The output has to be a still picture, not a copy of the source with its animation chunks.
    EXPECT_FALSE(ImageHelpers::isAnimatedPNG(*out));
    const auto picture = decodeFirstPicture(*out);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 20);
    // Blue is the first frame and red the second, so this fails if the wrong frame is taken.
    EXPECT_TRUE(isBluish(picture->at(10, 5)));
}

TEST_F(ImageHelpersTest, GifConversionRefusals) {
    // A still PNG: not animated, and its IDAT comes first, so the layout warning stops it.
    const QString still = dir.file("still.png");
    ASSERT_TRUE(writePNG(still, Picture::filled(8, 8, kRed), true));
    EXPECT_FALSE(ImageHelpers::isAnimatedPNG(still));
    {
        // Each capture sits in a block of its own, so it ends before the next conversion is tried
        // and a message from one case cannot satisfy the check of another.
        LogCapture log;
        EXPECT_FALSE(ImageHelpers::apngToAnimatedGIF(still));
        EXPECT_TRUE(
            log.contains("[WARN] ImageHelpers.apngToAnimatedGIF() - default IDAT is outside animation; ImageIO "
                         "mis-decodes this layout, skipping transcode: " +
                         still));
    }
    // A JPEG: the layout test says no, and it has one frame.
    const QString jpeg = dir.file("photo.png");
    // The .png name on JPEG data gets this file past any check by extension; the refusal has to
    // come from the frame count.
    ASSERT_TRUE(writeJPEG(jpeg, Picture::filled(8, 8, kRed)));
    {
        LogCapture log;
        EXPECT_FALSE(ImageHelpers::apngToAnimatedGIF(jpeg));
        EXPECT_TRUE(log.contains("ImageHelpers.apngToAnimatedGIF() - source has 1 frame(s); expected animated PNG"));
    }
    // An animated GIF is not an animated PNG.
    const QString gif = dir.file("anim.gif");
    ASSERT_TRUE(writeAnimatedGIF(gif, {Picture::filled(8, 8, kRed), Picture::filled(8, 8, kBlue)}, 10));
    EXPECT_FALSE(ImageHelpers::isAnimatedPNG(gif));
    // A missing file is answered with a plain false, so callers can ask without checking that the
    // file exists.
    EXPECT_FALSE(ImageHelpers::isAnimatedPNG(dir.file("missing.png")));
}

TEST_F(ImageHelpersTest, DefaultImageOutsideTheAnimationIsSkipped) {
    // Rebuild an animated PNG with its image data ahead of the first frame control.
    const QString src = dir.file("anim.png");
    ASSERT_TRUE(writeAPNG(src, {Picture::filled(8, 8, kRed), Picture::filled(8, 8, kBlue)}, {10, 10}, 0));
    QByteArray data = readAll(src);
    QList<Chunk> chunks;
    // Walks the PNG chunk by chunk after the 8-byte signature. A chunk is a 4-byte length, a
    // 4-byte type, the data and a 4-byte CRC, so the smallest takes 12 bytes, which is what the
    // loop condition asks for. IHDR with its 13 data bytes moves p from 8 to 8 + 13 + 12 = 33.
    for (qsizetype p = 8; p + 12 <= data.size();) {
        const auto* b = reinterpret_cast<const uchar*>(data.constData()) + p;
        // PNG lengths are big-endian. The top byte is widened to unsigned first, because a
        // promoted int shifted by 24 could run into the sign bit.
        const quint32 len = (quint32(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        // The stored CRC is not taken along: only type and data are kept, and the file is put
        // together again from those.
        chunks << Chunk{data.mid(p + 4, 4), data.mid(p + 8, len), std::nullopt};
        p += len + 12;
    }
    // Move the first fcTL behind the first IDAT.
    qsizetype fc = -1, id = -1;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        // The "fc < 0" and "id < 0" guards keep the first match; later frames have an fcTL of
        // their own.
        if (fc < 0 && chunks[i].type == "fcTL") fc = i;
        if (id < 0 && chunks[i].type == "IDAT") id = i;
    }
    // The move only makes sense if the writer put the first fcTL ahead of the first IDAT, that is,
    // if the default image is also frame one. Otherwise the test stops here.
    ASSERT_TRUE(fc >= 0 && id > fc);
    // QList::move takes the item out and puts it back so that it ends at the given index. With
    // fcTL at 2 and IDAT at 3, IDAT slides to 2 and fcTL lands at 3, directly behind it. The fcTL
    // chunks keep their order among themselves, so their sequence numbers still rise.
    chunks.move(fc, id);
    const QString moved = dir.file("moved.png");
    ASSERT_TRUE(writeFile(moved, pngFromChunks(chunks)));
    EXPECT_TRUE(ImageHelpers::defaultImageOutsideAnimation(moved));
    LogCapture log;
    EXPECT_FALSE(ImageHelpers::apngToAnimatedGIF(moved));
    EXPECT_TRUE(log.contains("default IDAT is outside animation"));
}

TEST_F(ImageHelpersTest, DownscaleChoosesFormatByAlpha) {
    struct Case {
        const char* name;
        const char* format;  // the source's: "png", "jpg", "gif"
        bool alpha;
        // Bounds the longer side of the output; it is a limit and not a target, as the "never
        // enlarged" row shows.
        int maxDimension;
        const char* extension;
        const char* mime;
        // The expected size for the 300 x 200 source. At a limit of 100 the height is 200 * 100 /
        // 300 = 66.67, rounded to 67; at 150 it is exactly 100.
        int width, height;
    } cases[] = {
        {"png with alpha", "png", true, 100, "png", "image/png", 100, 67},
        {"png without alpha", "png", false, 100, "jpg", "image/jpeg", 100, 67},
        {"jpeg", "jpg", false, 150, "jpg", "image/jpeg", 150, 100},
        {"never enlarged", "jpg", false, 2048, "jpg", "image/jpeg", 300, 200},
        // A GIF always decodes with an alpha channel; whether it has alpha is in its pixels.
        {"opaque gif", "gif", false, 100, "jpg", "image/jpeg", 100, 67},
        {"gif with transparency", "gif", true, 100, "png", "image/png", 100, 67},
    };
    for (const Case& c : cases) {
        const QString format = c.format;
        const QString src = dir.file(QString("src-%1.%2").arg(c.name, format));
        // GIF transparency is on or off, so the GIF case uses a fully clear left half, while PNG
        // can hold the half-transparent red. Without alpha the left half is opaque red.
        const std::uint32_t left = !c.alpha ? kRed : format == "gif" ? 0x00000000 : 0xff000080;
        const Picture p = Picture::split(300, 200, left, kBlue);
        // Just the PNG writer is told about alpha. For a GIF it follows from the clear pixels in
        // the picture, and a JPEG cannot hold it.
        const bool written = format == "png"   ? writePNG(src, p, c.alpha)
                             : format == "gif" ? writeStillGIF(src, p)
                                               : writeJPEG(src, p);
        ASSERT_TRUE(written) << c.name;
        LogCapture log;
        const auto out = ImageHelpers::downscaleAndReencode(src, c.maxDimension, 0.85);
        ASSERT_TRUE(out) << c.name;
        EXPECT_TRUE(out->url.endsWith(QString(".") + c.extension)) << c.name;
        EXPECT_EQ(out->mimeType, c.mime) << c.name;
        const auto picture = decodeFirstPicture(out->url);
        ASSERT_TRUE(picture) << c.name;
        EXPECT_EQ(picture->width, c.width) << c.name;
        EXPECT_EQ(picture->height, c.height) << c.name;
        if (c.alpha) {
            // Column 5 is well inside the left half. Any value below 0xff passes, which covers
            // both the half-transparent PNG and the fully clear GIF.
            EXPECT_LT(picture->at(5, c.height / 2) & 0xff, 0xffu) << c.name << ": the left half lost its alpha";
        }
        const auto probed = probe(out->url);
        ASSERT_TRUE(probed);
        // "mjpeg" is the name FFmpeg gives to the codec of ordinary JPEG files.
        EXPECT_EQ(probed->first("video")->codec, c.alpha ? "png" : "mjpeg") << c.name;
        EXPECT_TRUE(log.contains(QString(" - START - Source: %1, maxDim: %2").arg(src).arg(c.maxDimension)));
        // 0x00D7 is the multiplication sign, not the letter x, so the first row expects " bytes,
        // 100×67, PNG)".
        EXPECT_TRUE(log.contains(
            QString(" bytes, %1%2%3, %4)").arg(c.width).arg(QChar(0x00D7)).arg(c.height).arg(c.alpha ? "PNG" : "JPEG")))
            << c.name;
    }
}

TEST_F(ImageHelpersTest, DownscaleAppliesHeicOrientation) {
    const QString src = dir.file("turned.heic");
    ASSERT_TRUE(writeHEIC(src, Picture::split(64, 32, kRed, kBlue), 8));  // 270 degrees clockwise
    const auto out = ImageHelpers::downscaleAndReencode(src, 32, 0.9);
    ASSERT_TRUE(out);
    const auto picture = decodeFirstPicture(out->url);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 16);
    // Turned upright the picture is 32 x 64, and fitting its longer side to 32 halves both sides.
    // The limit therefore holds for the picture as shown, whichever way it is stored.
    EXPECT_EQ(picture->height, 32);
    // Turned counter-clockwise, the stored left (red) half ends at the bottom.
    EXPECT_TRUE(isBluish(picture->at(8, 4)));
    EXPECT_TRUE(isReddish(picture->at(8, 28)));
}

TEST_F(ImageHelpersTest, JpegExifOrientationIsApplied) {
    const QString plain = dir.file("plain.jpg");
    ASSERT_TRUE(writeJPEG(plain, Picture::split(64, 32, kRed, kBlue)));
    const QString src = dir.file("turned.jpg");
    // The tag is put into an already encoded JPEG, so the pixels stay as they were stored and only
    // the instruction to turn them is new.
    ASSERT_TRUE(writeFile(src, withExifOrientation(readAll(plain), 6)));  // turn 90 degrees clockwise
    const auto small = ImageHelpers::downscaleAndReencode(src, 32, 0.9);
    ASSERT_TRUE(small);
    // heicToPNG is used here on a JPEG to get an output at full size, next to the reduced one from
    // the downscale. The turn has to be applied in both.
    const auto png = ImageHelpers::heicToPNG(src);
    ASSERT_TRUE(png);
    for (const QString& out : {small->url, *png}) {
        const auto picture = decodeFirstPicture(out);
        ASSERT_TRUE(picture);
        EXPECT_LT(picture->width, picture->height) << out.toStdString();
        // Sample points are fractions of the size, so one check fits both outputs: rows 4 and 28
        // in the 16 x 32 picture, rows 8 and 56 in the 32 x 64 one.
        EXPECT_TRUE(isReddish(picture->at(picture->width / 2, picture->height / 8))) << out.toStdString();
        EXPECT_TRUE(isBluish(picture->at(picture->width / 2, picture->height * 7 / 8))) << out.toStdString();
    }
}

TEST_F(ImageHelpersTest, DamagedFrameIsReportedByItsIndex) {
    // Three frames; the image data of the third (index 2) is damaged.
    const QString src = dir.file("anim.png");
    ASSERT_TRUE(writeAPNG(src,
                          {Picture::filled(8, 8, kRed), Picture::filled(8, 8, kBlue), Picture::filled(8, 8, kGreen)},
                          {10, 10, 10}, 0));
    const QByteArray data = readAll(src);
    QList<Chunk> chunks;
    for (qsizetype p = 8; p + 12 <= data.size();) {
        const auto* b = reinterpret_cast<const uchar*>(data.constData()) + p;
        const quint32 len = (quint32(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        chunks << Chunk{data.mid(p + 4, 4), data.mid(p + 8, len), std::nullopt};
        p += len + 12;
    }
    // There is no early exit, so the loop ends with the last fdAT. In this file the first frame
    // lives in IDAT and the later ones in fdAT, hence the last fdAT belongs to the third frame.
    qsizetype last = -1;
    for (qsizetype i = 0; i < chunks.size(); ++i)
        if (chunks[i].type == "fdAT") last = i;
    // Index 0 would be IHDR, so a value above 0 also shows that an fdAT was found at all.
    ASSERT_GT(last, 0);
    // Keep the sequence number, replace the compressed data with bytes zlib refuses.
    chunks[last].data = chunks[last].data.left(4) + QByteArray(24, '\xff');
    const QString damaged = dir.file("damaged.png");
    ASSERT_TRUE(writeFile(damaged, pngFromChunks(chunks)));
    const auto before = media_test::outputFiles();
    LogCapture log;
    EXPECT_FALSE(ImageHelpers::apngToAnimatedGIF(damaged));
    // The index counts from 0. Reaching 2 means that the first two frames were read and the
    // failure came midway through the animation.
    EXPECT_TRUE(log.contains("[ERROR] ImageHelpers.apngToAnimatedGIF() - CGImageSourceCreateImageAtIndex failed at 2"))
        << log.text().toStdString();
    // By then a GIF may have been started for the good frames; no partial file may stay in the
    // output folder.
    EXPECT_EQ(media_test::outputFiles(), before);
}

TEST_F(ImageHelpersTest, BadInputFailsCleanly) {
    QByteArray png;
    ASSERT_TRUE(writePNG(dir.file("good.png"), Picture::filled(64, 64, kRed), false));
    png = readAll(dir.file("good.png"));
    // Only the bytes of these intact files are needed, to be cut in half for the table below.
    ASSERT_TRUE(writeHEIC(dir.file("good.heic"), Picture::filled(64, 64, kRed)));
    const QByteArray heic = readAll(dir.file("good.heic"));
    // 30,000 x 30,000: only the header exists; it must be refused before any pixel is made.
    const QByteArray huge =
        pngFromChunks({{"IHDR", ihdr(30000, 30000, 2)}, {"IDAT", QByteArray(16, '\0')}, {"IEND", {}}});
    struct Case {
        const char* name;
        QString file;
        QByteArray data;
        const char* heicLine;  // what heicToPNG logs
    } cases[] = {
        {"zero length", "empty.heic", QByteArray(), "CGImageSourceCreateWithURL failed for: "},
        {"truncated png", "cut.png", png.left(png.size() / 2), "CGImageSourceCreateWithURL failed for: "},
        {"truncated heic", "cut.heic", heic.left(heic.size() / 2), "CGImageSourceCreateWithURL failed for: "},
        {"not an image", "text.heic", QByteArray("hello, this is not a picture at all").repeated(20),
         "CGImageSourceCreateWithURL failed for: "},
        {"30000 x 30000", "huge.png", huge, "CGImageSourceCreateWithURL failed for: "},
        {"chunk over the limit", "long.png",
         pngFromChunks({{"IHDR", ihdr(4, 4)}, {"tEXt", "abc", 0x1000001}, {"IDAT", QByteArray(6, '\0')}}),
         "CGImageSourceCreateWithURL failed for: "},
    };
    for (const Case& c : cases) {
        const QString path = dir.file(c.file);
        // The "zero length" case still creates a file. That is why it has to fail on opening the
        // image and not with the "does not exist" message checked at the end.
        ASSERT_TRUE(writeFile(path, c.data));
        // Taken anew for each case, so a stray file is reported under the case that left it.
        const auto before = media_test::outputFiles();
        LogCapture log;
        EXPECT_FALSE(ImageHelpers::heicToPNG(path)) << c.name;
        // Only the start of the line is compared; the text after the path gives the reason and
        // differs from case to case.
        EXPECT_TRUE(log.contains(QString("[ERROR] ImageHelpers.heicToPNG() - ") + c.heicLine + path)) << c.name;
        EXPECT_FALSE(ImageHelpers::apngToAnimatedGIF(path)) << c.name;
        EXPECT_FALSE(ImageHelpers::apngFirstFrameToPNG(path)) << c.name;
        EXPECT_FALSE(ImageHelpers::downscaleAndReencode(path, 1024, 0.85)) << c.name;
        EXPECT_FALSE(ImageHelpers::isAnimatedPNG(path)) << c.name;
        EXPECT_EQ(media_test::outputFiles(), before) << c.name << ": a stray output was left";
    }
    LogCapture log;
    const QString missing = dir.file("missing.heic");
    EXPECT_FALSE(ImageHelpers::heicToPNG(missing));
    EXPECT_FALSE(ImageHelpers::downscaleAndReencode(missing, 100, 0.5));
    // A missing source has a message of its own, and each operation puts its own name in front of
    // it, so both are looked for in the one capture.
    EXPECT_TRUE(log.contains("ImageHelpers.heicToPNG() - Source file does not exist: " + missing));
    EXPECT_TRUE(log.contains("ImageHelpers.downscaleAndReencode() - Source file does not exist: " + missing));
}

TEST_F(ImageHelpersTest, PixelLimitIsOneLimitAndARefusedSizeSaysSo) {
    // Scaled down: the limit at 10,000 pixels. 99 x 99 is within it (the decoders pad rows
    // beyond it internally); 101 x 101 is over it and refused from its header, as a size.
    MediaTuning tuning;
    // The limit counts pixels, not sides: 99 x 99 is 9,801 and fits, 101 x 101 is 10,201 and does
    // not.
    tuning.maxImagePixels = 10'000;
    for (const char* format : {"png", "jpg"}) {
        const QString within = dir.file(QString("within.%1").arg(format));
        const Picture p = Picture::split(99, 99, kRed, kBlue);
        ASSERT_TRUE(QString(format) == "png" ? writePNG(within, p, false) : writeJPEG(within, p));
        LogCapture log;
        const auto out = ImageHelpers::downscaleAndReencode(within, 50, 0.8, tuning);
        EXPECT_TRUE(out) << format << "\n" << log.text().toStdString();
        EXPECT_TRUE(ImageHelpers::heicToPNG(within, tuning)) << format;

        const QString over = dir.file(QString("over.%1").arg(format));
        const Picture q = Picture::split(101, 101, kRed, kBlue);
        ASSERT_TRUE(QString(format) == "png" ? writePNG(over, q, false) : writeJPEG(over, q));
        LogCapture refused;
        EXPECT_FALSE(ImageHelpers::downscaleAndReencode(over, 50, 0.8, tuning)) << format;
        // The message has to carry the size as well, so that a refusal by the limit can be told
        // from a damaged file.
        EXPECT_TRUE(refused.contains(
            "[ERROR] ImageHelpers.downscaleAndReencode() - CGImageSourceCreateWithURL failed for: " + over +
            ": the image is too large (101x101)"))
            << format << "\n"
            << refused.text().toStdString();
    }
}

TEST_F(ImageHelpersTest, TimeLimitStopsAConversion) {
    const QString src = dir.file("big.png");
    ASSERT_TRUE(writePNG(src, Picture::filled(256, 256, kRed), true));
    MediaTuning tuning;
    // A limit of zero leaves a conversion no time whatever the speed of the machine, so the test
    // does not depend on timing or on a huge source picture.
    tuning.imageConversionTimeLimit = std::chrono::milliseconds(0);
    const auto before = media_test::outputFiles();
    EXPECT_FALSE(ImageHelpers::downscaleAndReencode(src, 64, 0.8, tuning));
    // The first-frame path takes the same tuning and is checked separately, because a limit
    // honoured by one operation says nothing about the other.
    EXPECT_FALSE(ImageHelpers::apngFirstFrameToPNG(src, tuning));
    EXPECT_EQ(media_test::outputFiles(), before);
}

TEST_F(ImageHelpersTest, AwaitedOnTheConversionPool) {
    const QString src = dir.file("a.heic");
    ASSERT_TRUE(writeHEIC(src, Picture::filled(16, 16, kRed)));
    // The path is captured by value because the lambda runs on the pool and must not depend on
    // this thread's variables. The awaited value is what the lambda returned, so an empty result
    // would show up here as it does in a direct call.
    const auto out = testing_support::await(conversion_pool::run([src] { return ImageHelpers::heicToPNG(src); }));
    ASSERT_TRUE(out);
    EXPECT_TRUE(QFileInfo(*out).isFile());
}

namespace {

// Four quadrants of clearly different colours: which corner ends up where shows the orientation.
constexpr std::uint32_t kQuadrants[4] = {kRed, kGreen, kBlue, 0xffff00ff};  // TL, TR, BL, BR

// The index is 2 for the lower half plus 1 for the right half. In a 128 x 64 picture the pixel
// (100, 10) is right and upper, so it gets index 1, green. The initial fill does not survive,
// since each pixel is set.
Picture quadrants(int w, int h) {
    Picture p = Picture::filled(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.set(x, y, kQuadrants[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)]);
    return p;
}

// Picks the quadrant colour with the smallest sum of red, green and blue differences, leaving
// alpha out. For 0xf01008ff red is 15 + 16 + 8 = 39 away and yellow 15 + 239 + 8 = 262, so the
// answer is 0. The sum cannot exceed 765, so the first colour always replaces the start value, and
// on a tie the lower index stays.
int nearestQuadrant(std::uint32_t v) {
    int best = 0;
    double bestDistance = 1e9;
    for (int i = 0; i < 4; ++i) {
        double d = 0;
        for (int shift : {24, 16, 8})
            d += std::abs(double((v >> shift) & 0xff) - double((kQuadrants[i] >> shift) & 0xff));
        if (d < bestDistance) bestDistance = d, best = i;
    }
    return best;
}

// The quadrant of the stored picture that EXIF orientation `o` shows at upright corner `corner`
// (0 TL, 1 TR, 2 BL, 3 BR).
int storedQuadrantAt(int o, int corner) {
    // Bit 0 of the corner means right and bit 1 means bottom, the same numbering as in kQuadrants.
    const int ux = corner & 1, uy = corner >> 1;
    int sx = ux, sy = uy;
    // Each case maps an upright corner back to its stored place. For orientation 6 and corner 0,
    // ux and uy are 0, so sx = 0 and sy = 1, giving quadrant 2: the stored bottom left shows at
    // the top left, as it does after a clockwise quarter turn. Orientation 1 falls to the default
    // and maps each corner to itself.
    switch (o) {
    case 2: sx = 1 - ux; break;
    case 3: sx = 1 - ux, sy = 1 - uy; break;
    case 4: sy = 1 - uy; break;
    case 5: sx = uy, sy = ux; break;
    case 6: sx = uy, sy = 1 - ux; break;
    case 7: sx = 1 - uy, sy = 1 - ux; break;
    case 8: sx = 1 - uy, sy = ux; break;
    default: break;
    }
    return sy * 2 + sx;
}

// A smooth photo-like picture: gradients with a soft wave pattern on top.
std::uint8_t photoValue(double x, double y, int channel) {
    // The channel number shifts the phase of the wave, so the three channels carry different
    // patterns and swapped channels would be noticed.
    const double wave = 40.0 * std::sin(x / 9.0 + channel) * std::cos(y / 13.0);
    // The clamp is needed: at the far corner of a 640 x 480 picture the gradients alone pass 255,
    // and converting an out-of-range double to a byte is undefined.
    return std::uint8_t(std::clamp(60.0 + 0.2 * x + 0.15 * y * (channel + 1) + wave, 0.0, 255.0));
}

}  // namespace

TEST_F(ImageHelpersTest, JpegOrientationsAtFullAndReducedSize) {
    // 128 x 64 stored; each of the eight orientations, at full size (heicToPNG) and through the
    // reduced-size decode of the downscale (to 64 and to 24: decoded at 4/8 and 2/8 of the size).
    const QString plain = dir.file("plain.jpg");
    ASSERT_TRUE(writeJPEG(plain, quadrants(128, 64)));
    const QByteArray jpeg = readAll(plain);
    for (int o = 1; o <= 8; ++o) {
        const QString src = dir.file(QString("o%1.jpg").arg(o));
        // Orientation 1 uses the untouched file, which covers a JPEG that was given no tag by the
        // test.
        ASSERT_TRUE(writeFile(src, o == 1 ? jpeg : withExifOrientation(jpeg, o)));
        // Orientations 5 to 8 swap the axes, so width and height trade places in the output.
        const bool swap = o >= 5;
        struct Output {
            QString path;
            int longer;
        };
        QList<Output> outputs;
        const auto full = ImageHelpers::heicToPNG(src);
        ASSERT_TRUE(full) << o;
        outputs << Output{*full, 128};
        // Both limits make a reduced decode possible: 128 at 4/8 is exactly 64, and at 2/8 it is
        // 32, still at least 24, whereas 1/8 would give 16 and be too small.
        for (int maxDim : {64, 24}) {
            const auto small = ImageHelpers::downscaleAndReencode(src, maxDim, 0.9);
            ASSERT_TRUE(small) << o;
            EXPECT_EQ(small->mimeType, "image/jpeg");
            outputs << Output{small->url, maxDim};
        }
        for (const Output& out : outputs) {
            const auto picture = decodeFirstPicture(out.path);
            ASSERT_TRUE(picture) << o;
            // The stored picture is twice as wide as it is high. With a limit of 24 it becomes 24
            // x 12, or 12 x 24 when the axes are swapped.
            EXPECT_EQ(picture->width, swap ? out.longer / 2 : out.longer) << "orientation " << o;
            EXPECT_EQ(picture->height, swap ? out.longer : out.longer / 2) << "orientation " << o;
            const int w = picture->width, h = picture->height;
            // The quarter points are the middles of the quadrants, as far as possible from the
            // borders where JPEG blends colours. In the 24 x 12 output they are columns 6 and 18
            // and rows 3 and 9.
            const int cx[2] = {w / 4, w * 3 / 4}, cy[2] = {h / 4, h * 3 / 4};
            for (int corner = 0; corner < 4; ++corner)
                EXPECT_EQ(nearestQuadrant(picture->at(cx[corner & 1], cy[corner >> 1])), storedQuadrantAt(o, corner))
                    << "orientation " << o << ", corner " << corner << ", " << out.longer << " px";
        }
    }
}

TEST_F(ImageHelpersTest, ReducedSizeDecodeKeepsThePicture) {
    // A downscaled JPEG matches the source averaged over each output pixel: no shift, no
    // lost detail beyond what the size takes. 640 x 480 to 160 (decoded at 2/8) and to 250
    // (decoded at 4/8 and resampled from 320).
    Picture p = Picture::filled(640, 480, 0);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.set(x, y,
                  std::uint32_t(photoValue(x, y, 0)) << 24 | std::uint32_t(photoValue(x, y, 1)) << 16 |
                      std::uint32_t(photoValue(x, y, 2)) << 8 | 0xff);
    const QString src = dir.file("photo.jpg");
    ASSERT_TRUE(writeJPEG(src, p));
    // The yardstick is the decoded JPEG and not the drawn picture, so the loss from encoding the
    // source does not count as an error of the downscale.
    const auto decodedSource = decodeFirstPicture(src);
    ASSERT_TRUE(decodedSource);
    for (int maxDim : {160, 250}) {
        const auto out = ImageHelpers::downscaleAndReencode(src, maxDim, 0.95);
        ASSERT_TRUE(out);
        const auto picture = decodeFirstPicture(out->url);
        ASSERT_TRUE(picture);
        const int w = picture->width, h = picture->height;
        ASSERT_EQ(w, maxDim);
        // For 250 the exact height is 187.5, and lround takes it up to 188; for 160 it is 120.
        ASSERT_EQ(h, int(std::lround(480.0 * maxDim / 640)));
        // The decoded source averaged over each output pixel's area.
        const auto weights = [](int src, int out) {
            std::vector<std::vector<std::pair<int, double>>> taps(static_cast<size_t>(out));
            // Output pixel i covers the source from i * r to (i + 1) * r, and each source pixel
            // weighs as much as its share of that span, so the weights add up to 1. From 640 to
            // 250, r is 2.56 and pixel 1 spans 2.56 to 5.12: source pixel 2 weighs 0.172, 3 and 4
            // weigh 0.391 each and 5 weighs 0.047. The min with src stops the last span from
            // reading past the edge.
            const double r = double(src) / out;
            for (int i = 0; i < out; ++i)
                for (int j = int(i * r); j < std::min(src, int(std::ceil((i + 1) * r))); ++j)
                    taps[size_t(i)].push_back({j, (std::min((i + 1) * r, j + 1.0) - std::max(i * r, double(j))) / r});
            return taps;
        };
        // Rows and columns get separate weights because their ratios can differ slightly: 640 /
        // 250 is 2.56, while 480 / 188 is about 2.553.
        const auto tx = weights(640, w), ty = weights(480, h);
        double error = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    double expected = 0;
                    for (const auto& [sy, wy] : ty[size_t(y)])
                        for (const auto& [sx, wx] : tx[size_t(x)])
                            expected += wy * wx * double((decodedSource->at(sx, sy) >> (24 - 8 * c)) & 0xff);
                    // The shifts 24, 16 and 8 pick red, green and blue; alpha is left out. The
                    // expected value stays unrounded, so even an ideal output shows a small error.
                    error += std::abs(double((picture->at(x, y) >> (24 - 8 * c)) & 0xff) - expected);
                }
        // About 2 levels on average come from re-encoding and from the JPEG's colour subsampling
        // (a full-size decode scaled afterwards gives the same); a picture shifted by one output
        // pixel is off by several times that.
        EXPECT_LT(error / (w * h * 3), 4.0) << maxDim;
    }
}

TEST_F(ImageHelpersTest, HeicDownscaleIsAlwaysMadeFromTheFullImage) {
    // The stored thumbnail is green, the picture red: whatever the thumbnail's size, shape or
    // turn, the output shows the picture (a stored thumbnail may be stale, from before an edit).
    struct Case {
        const char* name;
        // A thumbnail source of another shape than the 400 x 300 picture gives a thumbnail of that
        // shape: 300 x 300 becomes 150 x 150. An output made from it would be square and not 100 x
        // 75.
        int sourceW, sourceH;  // the thumbnail's source, fitted within the larger side of the two below
        int thumbW, thumbH;
        int orientation;
        int maxDimension;
        int width, height;
    } cases[] = {
        {"thumbnail larger than the output", 400, 300, 200, 150, 1, 160, 160, 120},
        {"thumbnail exactly the output size", 400, 300, 200, 150, 1, 200, 200, 150},
        {"thumbnail too small", 400, 300, 200, 150, 1, 240, 240, 180},
        {"thumbnail of another shape", 300, 300, 150, 150, 1, 100, 100, 75},
        {"turned like the picture", 400, 300, 200, 150, 6, 160, 120, 160},
        {"no downscale", 400, 300, 200, 150, 1, 800, 400, 300},
    };
    for (const Case& c : cases) {
        const QString src = dir.file(QString("thumb-%1.heic").arg(c.name));
        const Picture thumb = Picture::filled(c.sourceW, c.sourceH, kGreen);
        ASSERT_TRUE(
            writeHEIC(src, Picture::filled(400, 300, kRed), c.orientation, false, &thumb, std::max(c.thumbW, c.thumbH)))
            << c.name;
        const auto out = ImageHelpers::downscaleAndReencode(src, c.maxDimension, 0.9);
        ASSERT_TRUE(out) << c.name;
        const auto picture = decodeFirstPicture(out->url);
        ASSERT_TRUE(picture) << c.name;
        // In the turned case the picture is upright at 300 x 400, so a limit of 160 gives 120 x
        // 160.
        EXPECT_EQ(picture->width, c.width) << c.name;
        EXPECT_EQ(picture->height, c.height) << c.name;
        // Two opposite corners and the centre are sampled. The corners include the very last row
        // and column, where a thumbnail laid over or padded into the picture would show.
        const int xs[] = {0, picture->width / 2, picture->width - 1};
        const int ys[] = {0, picture->height / 2, picture->height - 1};
        // Index 0 is red, the picture; the green thumbnail would come back as 1.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(nearestQuadrant(picture->at(xs[i], ys[i])), 0) << c.name << " at " << xs[i] << "," << ys[i];
    }
}

namespace {

// A photo-like picture: smooth gradients under fine noise, so every part of the file carries
// picture data (a flat colour would compress to almost nothing).
Picture photo(int w, int h) {
    Picture p = Picture::filled(w, h, 0);
    // A fixed seed gives the same noise in each run, so file sizes and damage positions do not
    // change through the picture.
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits.
            seed = seed * 1664525u + 1013904223u;
            // The top five bits are used because the low bits of such a generator repeat after a
            // few steps.
            const int noise = int(seed >> 27);  // 0..31
            // Subtracting 16 centres the noise at -16 to 15. Near the ends of a gradient the sum
            // can leave 0 to 255, and without the clamp it would spill into the neighbouring
            // channels when packed.
            const auto c = [&](int v) { return std::uint32_t(std::clamp(v + noise - 16, 0, 255)); };
            p.set(x, y, c(x * 255 / w) << 24 | c(y * 255 / h) << 16 | c((x + y) * 127 / (w + h)) << 8 | 0xff);
        }
    return p;
}

}  // namespace

TEST_F(ImageHelpersTest, DamagedOrCutShortPicturesAreRefusedNotPaintedOver) {
    const Picture picture = photo(256, 192);
    struct Source {
        const char* name;
        std::function<bool(const QString&)> write;
    } sources[] = {
        {"jpg", [&](const QString& p) { return writeJPEG(p, picture); }},
        {"png", [&](const QString& p) { return writePNG(p, picture, false); }},
        {"heic", [&](const QString& p) { return writeHEIC(p, picture); }},
        {"gif",
         [&](const QString& p) {
             return writeAnimatedGIF(p, {picture, picture}, 10);
         }},
    };
    struct Damage {
        const char* name;
        std::function<QByteArray(const QByteArray&)> apply;
    } damages[] = {
        {"cut at 60 %", [](const QByteArray& d) { return d.left(d.size() * 6 / 10); }},
        {"cut before the last bytes", [](const QByteArray& d) { return d.left(d.size() - 64); }},
        {"garbled in the middle",
         [](const QByteArray& d) {
             // Overwrites up to 256 bytes from the middle on, in a copy. The size stays the same,
             // so the damage cannot be noticed from the file length and has to be found in the
             // data.
             QByteArray out = d;
             for (qsizetype i = d.size() / 2; i < d.size() / 2 + 256 && i < d.size(); ++i) out[i] = char(i * 37 + 11);
             return out;
         }},
    };
    for (const Source& s : sources) {
        const QString good = dir.file(QString("good.%1").arg(s.name));
        ASSERT_TRUE(s.write(good)) << s.name;
        // Shows that the source is fine before it is damaged, so the refusals below can be put
        // down to the damage. The output this leaves is already there when "before" is taken, so
        // it does not upset the comparison.
        ASSERT_TRUE(ImageHelpers::downscaleAndReencode(good, 100, 0.8)) << s.name << ": the intact file converts";
        const QByteArray bytes = readAll(good);
        for (const Damage& d : damages) {
            // HEVC carries no check of its own: garbled slice data decodes to a garbled picture
            // that no decoder can tell from a real one. A cut HEIC is told by its item table.
            if (QString(s.name) == "heic" && QString(d.name).startsWith("garbled")) continue;
            const QString path = dir.file(QString("%1.%2").arg(QString(d.name).replace(' ', '_'), s.name));
            ASSERT_TRUE(writeFile(path, d.apply(bytes)));
            const auto before = media_test::outputFiles();
            LogCapture log;
            EXPECT_FALSE(ImageHelpers::heicToPNG(path)) << s.name << " " << d.name;
            EXPECT_FALSE(ImageHelpers::downscaleAndReencode(path, 100, 0.8)) << s.name << " " << d.name;
            EXPECT_EQ(media_test::outputFiles(), before) << s.name << " " << d.name << ": an output was left";
            // One clear line each: which step failed, on which file, and why.
            for (const char* op : {"heicToPNG", "downscaleAndReencode"}) {
                // The path is escaped because its dots would otherwise match any character. The
                // \w+ accepts a failure while opening the file as well as while reading a frame,
                // and the tail demands a reason on the same line after the path.
                const QRegularExpression line(
                    QString(R"(\[ERROR\] ImageHelpers\.%1\(\) - CGImageSource\w+ failed for: )").arg(op) +
                    QRegularExpression::escape(path) + ": \\S.+");
                EXPECT_TRUE(line.match(log.text()).hasMatch()) << s.name << " " << d.name << " " << op << "\n"
                                                               << log.text().toStdString();
            }
        }
    }
}

TEST_F(ImageHelpersTest, DecodeMemoryIsBudgetedBeforeAnyPixelIsDecoded) {
    // Shrunk: 18 MB, of which 16 go to every decode's fixed part. A still PNG streams its rows
    // whatever its size; the others need their pixels held, told from the header alone.
    MediaTuning tuning;
    // Widened before the shift so that the byte count is worked out in 64 bits. With 16 MB taken
    // by the fixed part, 2 MB remain for pixels.
    tuning.conversionMemoryBudget = std::int64_t(18) << 20;
    const Picture big = photo(2000, 2000);
    const Picture mid = photo(1024, 1024);
    ASSERT_TRUE(writePNG(dir.file("big.png"), big, false));
    ASSERT_TRUE(writeJPEG(dir.file("big.jpg"), big));
    ASSERT_TRUE(writeHEIC(dir.file("mid.heic"), mid));
    struct Case {
        const char* name;
        QString file;
        // Two separate expectations, as one source can fit when reduced and still be too large at
        // full size. The JPEG shrinks to 500 x 500 at 2/8, the smallest step not below the 256
        // asked for, while its full picture needs some 12 MB beyond the fixed part.
        bool downscaled, convertedToPNG;
        const char* refusal;  // what a refused conversion gives as its reason
    } cases[] = {
        {"still PNG, 4 MP, row by row", dir.file("big.png"), true, true, nullptr},
        {"baseline JPEG, 4 MP: reduced-size decode fits, the full picture does not", dir.file("big.jpg"), true, false,
         "the image is too large to decode within 18 MB (2000x2000 needs about 28 MB)"},
        {"HEIC, 1 MP: its planes are held", dir.file("mid.heic"), false, false,
         "the image is too large to decode within 18 MB (1024x1024 needs about 22 MB)"},
    };
    for (const Case& c : cases) {
        const auto before = media_test::outputFiles();
        LogCapture log;
        const auto small = ImageHelpers::downscaleAndReencode(c.file, 256, 0.8, tuning);
        EXPECT_EQ(bool(small), c.downscaled) << c.name << "\n" << log.text().toStdString();
        const auto png = ImageHelpers::heicToPNG(c.file, tuning);
        EXPECT_EQ(bool(png), c.convertedToPNG) << c.name << "\n" << log.text().toStdString();
        if (png) {
            const auto picture = decodeFirstPicture(*png);
            ASSERT_TRUE(picture) << c.name;
            // Just one source is expected to get this far, the 2000 x 2000 PNG, so the width can
            // be a constant.
            EXPECT_EQ(picture->width, 2000) << c.name;
            // Every row arrived, in order: the last row is the picture's last row.
            EXPECT_NEAR(brightness(*picture, 0, 1990, 2000, 2000), brightness(big, 0, 1990, 2000, 2000), 2) << c.name;
        }
        if (c.refusal) {
            // One capture spans both calls, so the reason is found whichever of them was refused:
            // the JPEG at full size, the HEIC in both.
            EXPECT_TRUE(log.contains(QString("CGImageSourceCreateWithURL failed for: ") + c.file + ": " + c.refusal))
                << c.name << "\n"
                << log.text().toStdString();
        }
        // Has to hold after a refusal as much as after a success. Memory still booked here would
        // shrink the budget for later conversions until none fits.
        EXPECT_EQ(conversion_memory::inUse(), 0) << c.name << ": memory not given back";
        if (small) media::removeQuietly(small->url);
        if (png) media::removeQuietly(*png);
        // The wanted outputs are deleted just above, so any difference that remains is a file
        // nobody was told about.
        EXPECT_EQ(media_test::outputFiles(), before) << c.name;
    }
}

TEST_F(ImageHelpersTest, ConversionsRunningAtOnceShareOneBudget) {
    // Room for one 2000 x 2000 HEIC decode at a time (16 MB + 21 MB): four started together
    // all succeed, one after another, and never hold more than the budget between them.
    MediaTuning tuning;
    // One decode needs about 37 MB and two would need about 74, so under a 40 MB budget the second
    // has to wait and not be refused.
    tuning.conversionMemoryBudget = std::int64_t(40) << 20;
    QStringList sources{dir.file("p0.heic")};
    ASSERT_TRUE(writeHEIC(sources.last(), photo(2000, 2000)));
    for (int i = 1; i < 4; ++i) {
        // The new path is appended first, which makes sources.last() the target of the copy below.
        // Copying spares encoding the same large picture four times.
        sources << dir.file(QString("p%1.heic").arg(i));
        ASSERT_TRUE(QFile::copy(sources.first(), sources.last()));
    }
    // The peak covers the whole process, so it is cleared to keep decodes of earlier tests out of
    // the figure.
    conversion_memory::resetPeak();
    QList<QFuture<bool>> runs;
    for (const QString& s : sources)
        runs << QtConcurrent::run([s, tuning] {
            // Works on copies of the path and the tuning, as it runs on another thread. Each run
            // deletes its own output and reports only whether there was one.
            const auto out = ImageHelpers::downscaleAndReencode(s, 512, 0.8, tuning);
            if (out) media::removeQuietly(out->url);
            return bool(out);
        });
    // result() waits for its run, so after this loop nothing is converting any more and the
    // readings below are final.
    for (auto& r : runs) EXPECT_TRUE(r.result());
    // The lower bound gives the upper one its meaning: a peak above the fixed 16 MB shows that the
    // pixel memory was counted too.
    EXPECT_GT(conversion_memory::peakInUse(), std::int64_t(16) << 20);
    EXPECT_LE(conversion_memory::peakInUse(), tuning.conversionMemoryBudget);
    EXPECT_EQ(conversion_memory::inUse(), 0);
}

TEST_F(ImageHelpersTest, HeicRowsMatchTheDecodersOwnColourConversion) {
    // Our row-by-row YCbCr conversion against libheif's own conversion to RGB of the same file.
    struct Case {
        const char* name;
        // The odd size matters where colour is stored at half resolution: 317 columns then need
        // 159 colour samples, and the last one serves a single column.
        int width, height;
        bool alpha;
        int orientation;
    } cases[] = {{"photo", 320, 240, false, 1},
                 {"odd size", 317, 235, false, 1},
                 {"with alpha", 160, 120, true, 1},
                 {"turned", 240, 160, false, 6}};
    for (const Case& c : cases) {
        const QString src = dir.file(QString("%1.heic").arg(c.name).replace(' ', '_'));
        Picture p = photo(c.width, c.height);
        // Only the top row becomes fully transparent, with its colours kept, so one picture holds
        // both ends of the alpha range.
        if (c.alpha)
            for (int x = 0; x < c.width; ++x) p.set(x, 0, p.at(x, 0) & 0xffffff00);
        ASSERT_TRUE(writeHEIC(src, p, c.orientation, c.alpha)) << c.name;
        const auto png = ImageHelpers::heicToPNG(src);
        ASSERT_TRUE(png) << c.name;
        const auto ours = decodeFirstPicture(*png);
        // Both sides decode the same file, so the loss from HEVC is common to them and only the
        // conversion to RGB can differ.
        const auto reference = decodeHEIC(src);
        ASSERT_TRUE(ours && reference) << c.name;
        // For the turned case this also checks the orientation: both have to be 160 x 240, and the
        // pixel comparison fails if they were turned in different directions.
        ASSERT_EQ(ours->width, reference->width) << c.name;
        ASSERT_EQ(ours->height, reference->height) << c.name;
        int worst = 0;
        double total = 0;
        for (int y = 0; y < ours->height; ++y)
            for (int x = 0; x < ours->width; ++x)
                for (int shift : {24, 16, 8, 0}) {
                    const int d =
                        std::abs(int((ours->at(x, y) >> shift) & 0xff) - int((reference->at(x, y) >> shift) & 0xff));
                    worst = std::max(worst, d);
                    total += d;
                }
        // The two limits catch different things. A single channel may be off by 3 from rounding,
        // but a steady offset of 1 would pass that and fail the average: in the 320 x 240 case the
        // 307,200 values may differ by less than 30,720 in total.
        EXPECT_LE(worst, 3) << c.name;
        EXPECT_LT(total / (double(ours->width) * ours->height * 4), 0.1) << c.name;
    }
}
