/*
 * Holds the non-template core of the visitor for optional members, lists, unions, enums, choices
 * and common names. The header templates pack each type's specific work into a Sink or a table of
 * alternative functions. These routines decide when to read, retry, roll back or store. Where the
 * reader hands out positions, a failed or empty attempt is undone by returning to the saved
 * position; otherwise rollbackOrQuit receives null.
 */
#include "yang/YangVisitor.h"

#include <memory>

namespace kiv {
namespace detail {

using Pos = std::unique_ptr<YangReader::YangReaderPos>;

void VisitorCore::readOptional(YangReader& reader, const char* name, const Sink& sink, bool named)
{
    // An unset flag, or a missing element for a named member, means nothing is read and the member
    // stays as the caller reset it.
    if (!reader.readNullableIsSet(name) || (named && reader.isAbsent(name)))
        return;
    // The position is taken after the is-set flag, so a rollback leaves the flag consumed.
    Pos saved(reader.getPosition());
    try {
        sink.read(sink.context, reader, name);
        // Commit runs only after a complete read, so a value that failed never reaches the member.
        sink.commit(sink.context);
    } catch (const YangReaderError& error) {
        reader.rollbackOrQuit(saved.get(), error);
    }
}

void VisitorCore::readList(YangReader& reader, const char* name, const Sink& sink, bool named)
{
    const int count = reader.beginList(name);
    // The count is an upper bound: the loop also stops when the reader runs out or, for named
    // entries, when no further element is present.
    for (int i = 0; i < count && !reader.isExhausted() && !(named && reader.isAbsent(name)); ++i) {
        // Each entry starts from a default value, so fields from the previous entry do not carry
        // over.
        sink.reset(sink.context);
        Pos saved(reader.getPosition());
        try {
            sink.read(sink.context, reader, name);
        } catch (const YangReaderError& error) {
            reader.rollbackOrQuit(saved.get(), error);
            // After a failed entry, the list keeps the entries committed before it.
            break;
        }
        // An entry that did not move the reader ends the list instead of adding an empty entry.
        if (saved) {
            Pos now(reader.getPosition());
            if (now && now->equals(*saved))
                break;
        }
        // An entry that ran past the end of the data is not an entry.
        if (reader.isExhausted())
            break;
        sink.commit(sink.context);
    }
    reader.endList(name);
}

void VisitorCore::readUnion(YangReader& reader, const char* name, UnionBase& target, int count, const AltRead* alts,
                            UnionCheck check)
{
    // A negative index means the form stores none, so each alternative must be tried.
    const int index = reader.readUnionIndex(name);
    if (index < 0) {
        // Each alternative in turn; the first that reads, moves the reader and passes the check
        // wins. A failed try goes back to where it started.
        for (int k = 0; k < count; ++k) {
            Pos saved(reader.getPosition());
            bool ok = false;
            try {
                ok = alts[k](reader, name, target);
            } catch (const YangReaderError&) {
                ok = false;
            }
            // A try that succeeds without moving the reader counts as failed, so an absent
            // alternative cannot win by default.
            if (ok && saved) {
                Pos now(reader.getPosition());
                ok = !(now && now->equals(*saved));
            }
            // The check sees the whole union with the candidate set, so a restriction on the union
            // can reject one alternative and let the next be tried.
            if (ok && check && !check(target))
                ok = false;
            if (ok)
                return;
            // Cleared before the rollback, so no half-set alternative remains for the next try.
            target.clear();
            reader.rollbackOrQuit(saved.get(), YangReaderError(name));
        }
        // When no alternative matches, the union is left empty and no error is raised.
        target.clear();
        return;
    }
    // Equal to count is what writeUnion stores for an empty union.
    if (index == count) {
        target.clear();
        return;
    }
    // Example: with two alternatives, index 3 throws, index 2 gives an empty union, and index 1
    // throws only if that alternative reports itself absent.
    if (index > count || !alts[index](reader, name, target))
        throwYangReaderInvalidContent(name);
}

void VisitorCore::writeUnion(YangWriter& writer, const char* name, const UnionBase& source, int count,
                             const AltWrite* alts)
{
    const int index = source.index();
    // An empty or out-of-range union writes count, for example 2 for a two-alternative union, and
    // nothing after it.
    if (index < 0 || index >= count) {
        writer.writeUnionIndex(name, count);
        return;
    }
    writer.writeUnionIndex(name, index);
    alts[index](writer, name, source);
}

int VisitorCore::readEnum(YangReader& reader, const char* name, const YangEnumTable& table)
{
    int value = 0;
    QString text;
    // A reader that stores numbers answers true; a reader that stores names answers false and
    // leaves the name in text.
    if (reader.readEnum(name, value, text))
        return value;
    // The name is looked up in the table; an unknown name throws with its text.
    if (!table.fromString(text, value))
        throwYangReaderInvalidEnum(name, text);
    return value;
}

void VisitorCore::writeChoice(YangWriter& writer, const char* name, bool empty)
{
    // An empty choice is refused only when the writer refuses unreadable content; otherwise the
    // union writer records it as empty.
    if (empty && writer.refusesUnreadable())
        throw YangWriterError(QStringLiteral("Cannot write choice ") + QString::fromUtf8(name) +
                              QStringLiteral(" without a case"));
}

void VisitorCore::writeEnum(YangWriter& writer, const char* name, const YangEnumTable& table, int value)
{
    QString text;
    // The lookup's result is not checked, so a value missing from the table still goes out with
    // its number.
    table.toString(value, text);
    writer.writeEnum(name, value, text);
}

void VisitorCore::readCommonName(YangReader& reader, const char* name, CommonName& value)
{
    const QString text = reader.readString(name);
    // The error message carries the raw text that failed to parse.
    if (!value.parse(text))
        throw YangReaderError(QStringLiteral("Cannot parse this common name: ") + text);
}

} // namespace detail
} // namespace kiv
