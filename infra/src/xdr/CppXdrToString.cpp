/*
 * Renders a visited record as log text. Each scalar, string or byte field becomes one indented
 * "name = value" line. Records open with "name = {" and lists with "name = [", and their contents
 * are indented one more four-space step. Fields named username or password, and every field
 * visited between beginSecret and endSecret, print as *** instead of their value. A record opened
 * with DONT_PRINT remembers that, so its closing brace is skipped too.
 */
#include "xdr/CppXdrToString.h"

#include "log/LogText.h"

#include <cstring>

namespace kiv {

const QString CppXdrToString::_indentStep = QStringLiteral("    ");

namespace {

// Lowercase hex after a 0x prefix, high nibble first: the bytes 0x0A and 0xFF give "0x0aff", and
// zero bytes give just "0x".
QString hexBytes(const unsigned char* bytes, std::uint32_t count)
{
    static const char digits[] = "0123456789abcdef";
    QString text = QStringLiteral("0x");
    text.reserve(int(2 + 2 * count));
    for (std::uint32_t i = 0; i < count; ++i) {
        text.append(QLatin1Char(digits[bytes[i] >> 4]));
        text.append(QLatin1Char(digits[bytes[i] & 0xF]));
    }
    return text;
}

// Printed in place of any masked value, so its length reveals nothing of the value.
const QString maskText = QStringLiteral("***");

} // namespace

CppXdrToString::CppXdrToString(const QString& indent) : _indent(indent)
{
}

QString CppXdrToString::getString() const
{
    // Every line ends in a line feed, so only the last one is dropped; empty output stays empty.
    if (_output.endsWith(QLatin1Char('\n')))
        return _output.left(_output.size() - 1);
    return _output;
}

bool CppXdrToString::masked(const char* name) const
{
    // Inside a secret section every field is masked, whatever its name.
    if (_secretDepth > 0)
        return true;
    // Names are compared exactly, so a field called user_password is printed as is.
    return name != nullptr && (std::strcmp(name, "username") == 0 || std::strcmp(name, "password") == 0);
}

void CppXdrToString::line(const char* name, const char* typeName, const QString& value)
{
    if (name == DONT_PRINT)
        return;
    _output += _indent;
    // A null name falls back to the type name, for example "uint32_t = 7".
    _output += QString::fromUtf8(name ? name : typeName);
    _output += QLatin1String(" = ");
    _output += value;
    _output += QLatin1Char('\n');
}

void CppXdrToString::indent()
{
    _indent += _indentStep;
}

void CppXdrToString::unindent()
{
    // Removes exactly one step's width from the end, undoing one indent call.
    _indent.chop(_indentStep.size());
}

void CppXdrToString::handle(const char* name, std::uint32_t& length, unsigned char*& data)
{
    // Nonzero length with no data goes to missingMemory before hexBytes would read through the
    // null pointer.
    if (length != 0 && data == nullptr)
        missingMemory(name, length);
    line(name, "opaque", masked(name) ? maskText : hexBytes(data, length));
}

void CppXdrToString::handle(const char* name, double& value)
{
    // Seventeen significant digits, so the printed text reads back as the same double.
    line(name, "double", masked(name) ? maskText : QString::number(value, 'g', 17));
}

void CppXdrToString::handle(const char* name, std::uint64_t& value)
{
    line(name, "uint64_t", masked(name) ? maskText : QString::number(value));
}

void CppXdrToString::handle(const char* name, std::uint32_t& value)
{
    line(name, "uint32_t", masked(name) ? maskText : QString::number(value));
}

void CppXdrToString::beginShrinkable(const char* name)
{
    const bool printed = name != DONT_PRINT;
    if (printed) {
        _output += _indent;
        _output += QString::fromUtf8(name ? name : "");
        _output += QLatin1String(" = {\n");
    }
    // Pushed even when nothing was printed, so endShrinkable pops one entry per record and knows
    // whether to print a closing brace.
    _openRecords.append(printed);
    indent();
}

void CppXdrToString::endShrinkable()
{
    // Contents are always indented, printed or not, so the unindent here is unconditional.
    unindent();
    // With an empty stack nothing is popped and no brace is written.
    if (!_openRecords.isEmpty() && _openRecords.takeLast()) {
        _output += _indent;
        _output += QLatin1String("}\n");
    }
}

void CppXdrToString::handleString(const char* name, char*& text)
{
    // A value's own line breaks and control characters shown escaped: the text is read line by line.
    line(name, "char*", masked(name) ? maskText : LogText::escaped(LogText::fromUtf8(text, int(std::strlen(text)))));
}

void CppXdrToString::handleNullString(const char* name, char*&)
{
    // Shown as <NULL>, never masked, because there is no value to hide.
    line(name, "char*", QStringLiteral("<NULL>"));
}

void CppXdrToString::preHandlingList(const char* name, void*&, std::size_t)
{
    if (name == DONT_PRINT)
        return;
    _output += _indent;
    _output += QString::fromUtf8(name ? name : "");
    _output += QLatin1String(" = [\n");
    indent();
}

void CppXdrToString::postHandlingList(const char* name, std::size_t count, void*)
{
    if (count != 0 && name != DONT_PRINT)
        unindent();
}

void CppXdrToString::handleCompactVector(const char* name, std::uint32_t count, unsigned char* bytes)
{
    line(name, "bytes", masked(name) ? maskText : hexBytes(bytes, count));
}

void CppXdrToString::beginSecret()
{
    ++_secretDepth;
}

void CppXdrToString::endSecret()
{
    --_secretDepth;
}

} // namespace kiv
