// Notices file format: plain text, one line at a time, carriage returns ignored. A line that is
// empty, only blanks, or starts with "-" ends a paragraph and is not shown. A paragraph of one
// line starting with "This product includes " names a product and is shown bold. A paragraph
// starting with "For more legal notices" opens the file's free-form tail: from there on every
// line keeps its own line break.
#include "cs_dialogtexts.h"

#include <QCoreApplication>
#include <QFile>

#include <cmath>
#include <fstream>

namespace CorvaneSyncer {
namespace {

QString const kProductLine = QStringLiteral("This product includes ");
QString const kMoreNotices = QStringLiteral("For more legal notices");
// Both markers are recognised only on a paragraph's first line of at least this length.
constexpr qsizetype kMarkerLength = 22;

QString Unit(char const* key, double value) {
    double const rounded = std::floor(value * 1000 + 0.5) / 1000;
    return QCoreApplication::translate("CorvaneSyncer::ConflictDialog", key)
        .arg(QString::number(rounded));
}

bool IsBreak(QString const& line) {
    return line.trimmed().isEmpty() || line.startsWith(u'-');
}

// One paragraph of the notices while it is read.
struct Paragraph {
    QString text;
    int lines = 0;
    bool bold = false;

    QString Html() const {
        QString html = text;
        if (bold && lines == 1)
            html = "<strong>" + html + "</strong>";
        if (lines >= 1)
            html = "<p>" + html + "</p>";
        return html;
    }
};

}  // namespace

QString sizeToQString(std::uint64_t bytes) {
    if (bytes <= 1023)
        return QCoreApplication::translate("CorvaneSyncer::ConflictDialog", "%1 bytes")
            .arg(QString::number(bytes));
    double const size = static_cast<double>(bytes);
    if (bytes <= 1048575)
        return Unit(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "%1 KB"), size / 1024);
    if (bytes <= 1073741823)
        return Unit(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "%1 MB"), size / 1048576);
    return Unit(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "%1 GB"), size / 1073741824);
}

QString GetCopyrightYearString() {
    return QStringLiteral("2026");
}

QString GetCopyrightString() {
    return QStringLiteral("Copyright &copy; %1 Quarnel.<br/>All rights reserved.")
        .arg(GetCopyrightYearString());
}

QString ToHtml(QString text) {
    return text.replace('&', "&amp;")
        .replace('<', "&lt;")
        .replace('>', "&gt;")
        .replace('"', "&quot;")
        .replace("''", "&quot;");
}

void AppendTextFileToHtml(QString& html, std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return;
    bool lineBreaks = false;
    Paragraph paragraph;
    for (std::string raw; std::getline(file, raw);) {
        QString line = QString::fromStdString(raw);
        line.remove(u'\r');
        if (IsBreak(line)) {
            html += paragraph.Html();
            paragraph = Paragraph{};
            continue;
        }
        if (paragraph.lines == 0 && line.size() >= kMarkerLength) {
            if (line.startsWith(kProductLine)) {
                paragraph.bold = true;
            } else if (line.startsWith(kMoreNotices)) {
                paragraph.text += "<br><br><br>";
                lineBreaks = true;
            }
        }
        paragraph.text += ToHtml(line);
        if (lineBreaks)
            paragraph.text += "<br>";
        ++paragraph.lines;
    }
    // The last paragraph has no closing line: it goes in as it is.
    html += paragraph.text;
}

QString ReadCopyrightNotices(QString const& path) {
    QString html;
    AppendTextFileToHtml(html, QFile::encodeName(path).toStdString());
    return html;
}

}  // namespace CorvaneSyncer
