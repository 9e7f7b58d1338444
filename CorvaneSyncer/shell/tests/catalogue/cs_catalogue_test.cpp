// The agent's English catalogue as built, against the keys its sources hand to the translator
// today (lupdate runs over the sources at test time): every key has an English text, each text
// keeps the placeholders its caller fills, and the legal-notices file comes out as the notices
// dialog shows it.
#include "cs_dialogtexts.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CorvaneSyncer {
namespace {

struct Message {
    QString context;
    QString source;
    // What the source says about the message's placeholders ("%1 is the number of days").
    QString comment;
};

std::string Name(Message const& message) {
    return (message.context + " / " + message.source).toStdString();
}

// The messages of a translation source file, in file order.
std::vector<Message> ReadMessages(QString const& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::vector<Message> messages;
    QString context;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"name") {
            context = xml.readElementText();
        } else if (xml.name() == u"message") {
            messages.push_back({context, {}, {}});
        } else if (xml.name() == u"source" && !messages.empty()) {
            messages.back().source = xml.readElementText();
        } else if (xml.name() == u"extracomment" && !messages.empty()) {
            messages.back().comment = xml.readElementText();
        }
    }
    return messages;
}

// The keys the shell's sources use now, as lupdate finds them.
std::vector<Message> KeysInSources() {
    QTemporaryDir const folder;
    QDir const shell(QStringLiteral(CS_SHELL_SOURCES));
    QStringList arguments{"-silent", "-locations", "none", shell.filePath("Private")};
    for (QString const& header : shell.entryList({"cs_*.h"}, QDir::Files))
        arguments << shell.filePath(header);
    arguments << "-ts" << folder.filePath("keys.ts");
    QProcess lupdate;
    lupdate.start(QStringLiteral(CS_LUPDATE), arguments);
    if (!lupdate.waitForFinished(60000) || lupdate.exitCode() != 0) {
        ADD_FAILURE() << "lupdate failed: " << lupdate.readAllStandardError().toStdString();
        return {};
    }
    return ReadMessages(folder.filePath("keys.ts"));
}

// The numbers N of the %N markers in a text.
QSet<int> Placeholders(QString const& text) {
    static QRegularExpression const marker(QStringLiteral("%(\\d)"));
    QSet<int> numbers;
    for (auto const& match : marker.globalMatch(text))
        numbers.insert(match.captured(1).toInt());
    return numbers;
}

class CatalogueTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new std::vector<Message>(KeysInSources());
        english_ = new QTranslator;
        // The name and folder of the agent's last fallback.
        loaded_ = english_->load(QStringLiteral("CorvaneSyncer_en"), QStringLiteral(CS_RESOURCES));
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete english_;
    }

    static std::vector<Message> const* keys_;
    static QTranslator* english_;
    static bool loaded_;
};
std::vector<Message> const* CatalogueTest::keys_ = nullptr;
QTranslator* CatalogueTest::english_ = nullptr;
bool CatalogueTest::loaded_ = false;

TEST_F(CatalogueTest, EveryKeyOfTheSourcesHasAnEnglishText) {
    ASSERT_TRUE(loaded_) << "no CorvaneSyncer_en.qm in " << CS_RESOURCES;
    // A handful only would mean lupdate no longer sees the keys the sources mark.
    ASSERT_GT(keys_->size(), 80u);
    for (Message const& key : *keys_) {
        QString const text = english_->translate(qPrintable(key.context), qPrintable(key.source));
        EXPECT_FALSE(text.trimmed().isEmpty()) << Name(key) << " has no English text";
        // Dotted keys are names; the few keys that are English sentences may stay as they are.
        if (!key.source.contains(u' ')) {
            EXPECT_NE(text, key.source) << Name(key) << " shows its key";
        }
    }
}

TEST_F(CatalogueTest, EveryTextKeepsThePlaceholdersItsCallerFills) {
    ASSERT_TRUE(loaded_);
    for (Message const& key : *keys_) {
        QSet<int> const filled = Placeholders(key.source) + Placeholders(key.comment);
        QString const text = english_->translate(qPrintable(key.context), qPrintable(key.source));
        EXPECT_EQ(Placeholders(text), filled) << Name(key) << ": \"" << text.toStdString() << "\"";
    }
}

TEST(NoticesFileTest, NamesEachLibraryInABoldParagraphOfItsOwn) {
    QString const html =
        ReadCopyrightNotices(QStringLiteral(CS_RESOURCES "/Licenses/TextInSoftware.txt"));
    QString const line = QStringLiteral("This product includes ");
    qsizetype const bold = html.count("<p><strong>" + line);
    EXPECT_GE(bold, 1) << html.toStdString();
    // A product line that shares its paragraph with another line loses its bold type.
    EXPECT_EQ(html.count(line), bold) << html.toStdString();
    // A last paragraph without a closing blank line goes in bare, outside any paragraph.
    EXPECT_TRUE(html.endsWith("</p>")) << html.toStdString();
    for (char const* library : {"Qt 6", "Boost", "OpenSSL", "SQLite", "zlib"})
        EXPECT_TRUE(html.contains("<p><strong>" + line + library)) << library;
}

}  // namespace
}  // namespace CorvaneSyncer
