#include "platform/property_list.h"

#include "support/bplist_builder.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

using testing_support::BplistBuilder;
using namespace platform::plist;

TEST(PropertyList, BinaryValues) {
    BplistBuilder b;
    const int list = b.array({b.integer(-5), b.integer(1LL << 40), b.boolean(true), b.data("\x01\x02"),
                              b.ascii("plain"), b.utf16(QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80")), b.uid(7)});
    const int root = b.dict({{b.ascii("list"), list}, {b.ascii(QString(20, 'k')), b.ascii(QString(40, 'v'))}});
    const auto parsed = parse(b.finish(root));
    ASSERT_TRUE(parsed.has_value());
    const QVariantMap map = parsed->toMap();
    const QVariantList items = map.value("list").toList();
    ASSERT_EQ(items.size(), 7);
    EXPECT_EQ(items[0].toLongLong(), -5);
    EXPECT_EQ(items[1].toLongLong(), 1LL << 40);
    EXPECT_EQ(items[2].typeId(), QMetaType::Bool);
    EXPECT_EQ(items[3].toByteArray(), QByteArray("\x01\x02"));
    EXPECT_EQ(items[4].toString(), "plain");
    EXPECT_EQ(items[5].toString(), QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    qint64 uid = -1;
    EXPECT_TRUE(isUid(items[6], &uid));
    EXPECT_EQ(uid, 7);
    EXPECT_EQ(map.value(QString(20, 'k')).toString(), QString(40, 'v'));  // counts past 14
}

TEST(PropertyList, DatesOutOfRangeReadAsInvalidDates) {
    auto date = [](double seconds) {
        QByteArray encoded("\x33");
        quint64 bits;
        std::memcpy(&bits, &seconds, 8);
        for (int i = 7; i >= 0; --i) encoded += char((bits >> (8 * i)) & 0xff);
        return encoded;
    };
    const struct {
        const char* name;
        double seconds;
        bool valid;
    } table[] = {
        {"a day after the reference date", 86'400.0, true},
        {"before the reference date", -86'400.5, true},
        {"1e30 seconds", 1e30, false},
        {"-1e30 seconds", -1e30, false},
        {"not a number", std::nan(""), false},
        {"infinity", HUGE_VAL, false},
    };
    for (const auto& row : table) {
        BplistBuilder b;
        const int root = b.array({b.raw(date(row.seconds)), b.ascii("kept")});
        const auto parsed = parse(b.finish(root));
        ASSERT_TRUE(parsed.has_value()) << row.name;
        const QVariantList items = parsed->toList();
        ASSERT_EQ(items.size(), 2) << row.name;
        EXPECT_EQ(items[0].typeId(), QMetaType::QDateTime) << row.name;
        EXPECT_EQ(items[0].toDateTime().isValid(), row.valid) << row.name;
        if (row.valid) {
            EXPECT_EQ(items[0].toDateTime(),
                      QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addMSecs(qint64(row.seconds * 1000)));
        }
        EXPECT_EQ(items[1].toString(), "kept") << row.name;
    }
}

TEST(PropertyList, KeyedArchiveOfAnAttributedString) {
    const QString text = QString::fromUtf8("Hello \xf0\x9f\x91\x8b there");
    const struct {
        const char* className;
        bool mutableString;
        std::optional<QString> expected;
    } table[] = {
        {"NSAttributedString", false, text},
        {"NSMutableAttributedString", true, text},
        {"NSDictionary", false, std::nullopt},  // the root must be an attributed string
    };
    for (const auto& row : table)
        EXPECT_EQ(keyedArchiveAttributedString(
                      BplistBuilder::attributedStringArchive(text, row.className, row.mutableString)),
                  row.expected)
            << row.className;

    const QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>$archiver</key><string>NSKeyedArchiver</string>
<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
<key>$objects</key><array>
  <string>$null</string>
  <dict><key>NSString</key><dict><key>CF$UID</key><integer>2</integer></dict>
        <key>$class</key><dict><key>CF$UID</key><integer>3</integer></dict></dict>
  <string>from xml</string>
  <dict><key>$classname</key><string>NSAttributedString</string>
        <key>$classes</key><array><string>NSAttributedString</string><string>NSObject</string></array></dict>
</array></dict></plist>)";
    EXPECT_EQ(keyedArchiveAttributedString(xml), QStringLiteral("from xml"));
}

TEST(PropertyList, MalformedDataGivesNothing) {
    const QByteArray good = BplistBuilder::attributedStringArchive("text");
    EXPECT_FALSE(parse(QByteArray()).has_value());
    EXPECT_FALSE(parse("streamtyped\x81\xe8\x03\x84\x01@").has_value());
    for (int cut : {8, 20, int(good.size()) - 1, int(good.size()) - 20})
        EXPECT_FALSE(keyedArchiveAttributedString(good.left(cut)).has_value()) << cut;

    // A table offset pointing outside the file.
    QByteArray badTable = good;
    badTable[badTable.size() - 1] = char(0xFF);
    EXPECT_FALSE(parse(badTable).has_value());

    // An array that contains itself.
    BplistBuilder cyclic;
    cyclic.raw(QByteArray("\xA1\x00", 2));
    EXPECT_FALSE(parse(cyclic.finish(0)).has_value());

    // A string whose length runs past the data.
    BplistBuilder longString;
    longString.raw(
        QByteArray("\x5F\x13\x00\x00\x00\x00\x7F\xFF\xFF\xFF"
                   "abc",
                   13));
    EXPECT_FALSE(parse(longString.finish(0)).has_value());

    // A dictionary key that is not a string.
    BplistBuilder badKey;
    const int one = badKey.integer(1);
    badKey.dict({{one, one}});
    EXPECT_FALSE(parse(badKey.finish(1)).has_value());

    // An object reference past the object count.
    BplistBuilder badRef;
    badRef.array({42});
    EXPECT_FALSE(parse(badRef.finish(0)).has_value());
}

namespace {
// A binary property list whose root is a date of `seconds` since 2001-01-01 UTC.
QByteArray dateList(double seconds) {
    quint64 bits = 0;
    std::memcpy(&bits, &seconds, 8);
    QByteArray encoded(1, char(0x33));
    const quint64 be = qToBigEndian(bits);
    encoded.append(reinterpret_cast<const char*>(&be), 8);
    BplistBuilder b;
    return b.finish(b.raw(encoded));
}
}  // namespace

TEST(PropertyList, DatesOutsideTheRepresentableRangeAsRootReadAsInvalid) {
    const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    const auto zero = parse(dateList(0.0));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->toDateTime(), epoch);
    const auto later = parse(dateList(700'000'000.5));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->toDateTime(), epoch.addMSecs(700'000'000'500LL));
    const auto before = parse(dateList(-86'400.0));
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->toDateTime(), epoch.addDays(-1));

    for (const double seconds : {1e30, -1e30, 1e16, -1e16, std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), std::nan("")}) {
        const auto date = parse(dateList(seconds));
        ASSERT_TRUE(date.has_value()) << seconds;
        EXPECT_FALSE(date->toDateTime().isValid()) << seconds;
    }
}
