/*
 * Frames an object's text form as its class name and a braced body, and reads that frame back. The
 * virtual WriteTo and ReadFrom handle just the body between the braces. Reading checks the name
 * against the receiving object's own class, so the object must exist beforehand.
 */
#include "qz_ihumanreadable.h"

#include <cstring>

#include "qz_tclass.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"

QZ_IMPLEMENT_INTERFACE(QZ_IHumanReadable, QZ_IInterface)

namespace {

// The class name ends at white space or at the opening brace of the body.
QZ_TString const& NameDelimiters() {
    static QZ_TString const sDelimiters = QZ_TString::Prepared(QZ_TString(" \t\n\r{", 5));
    return sDelimiters;
}

}  // namespace

bool QZ_IHumanReadable::QZ_HRMultiLine() const {
    return true;
}

void QZ_IHumanReadable::QZ_WriteTo(QZ_THumanReadableStream& stream) const {
    char const* const name = ClassName();
    stream.WriteBytes(name, static_cast<std::uint32_t>(std::strlen(name)));
    if (QZ_HRMultiLine()) {
        stream.WriteLiteral(" {");
        // Indentation changes before each break, so the body starts one level deeper and the
        // closing brace returns to the outer level.
        stream.Indent();
        stream.LineBreak();
        WriteTo(stream);
        stream.ReverseIndent();
        stream.LineBreak();
        stream.WriteLiteral("}");
    } else {
        stream.WriteLiteral(" { ");
        stream.Indent();
        WriteTo(stream);
        stream.ReverseIndent();
        stream.WriteLiteral(" }");
    }
}

void QZ_IHumanReadable::QZ_ReadFrom(QZ_THumanReadableStream& stream) {
    QZ_TString const name = stream.ReadToken(NameDelimiters());
    if (!(name == ClassName())) {
        stream.SyntaxError();
    }
    stream.SkipWhiteSpace();
    if (stream.Read() != '{') {
        stream.SyntaxError();
    }
    // True means the body reader has already consumed the closing brace, as a loop reading entries
    // until '}' does; expecting another here would eat the text that follows.
    if (ReadFrom(stream)) {
        return;
    }
    stream.SkipWhiteSpace();
    if (stream.Read() != '}') {
        stream.SyntaxError();
    }
}
