#pragma once
// The texts the dialogs build: sizes for the conflict dialog's copy lines, and the about box's
// copyright with the legal-notices file turned into HTML.

#include <QString>

#include <cstdint>
#include <string>

namespace CorvaneSyncer {

// A byte count in the largest unit it reaches (bytes, KB, MB, GB), rounded to three decimals.
QString sizeToQString(std::uint64_t bytes);

QString GetCopyrightYearString();
// The copyright lines, separated by "<br/>".
QString GetCopyrightString();

// Escapes a plain text for HTML; a pair of apostrophes reads as a double quote.
QString ToHtml(QString text);
// Appends the notices file at `path` to `html`, one paragraph per block of lines; a file that
// cannot be opened adds nothing.
void AppendTextFileToHtml(QString& html, std::string const& path);
QString ReadCopyrightNotices(QString const& path);

}  // namespace CorvaneSyncer
