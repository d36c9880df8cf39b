#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace kv {

// What the Office writers share: XML text escaping and the in-memory ZIP package.

// Escapes &, <, > and " for element text and attribute values; apostrophes stay. Characters XML 1.0 cannot hold
// (C0 controls other than tab, line feed and carriage return, U+FFFE, U+FFFF, lone surrogates) are dropped, since one
// of them makes the whole part unreadable.
[[nodiscard]] KV_APP_EXPORT QString escapeXml(const QString &text);
// The text without the characters XML 1.0 cannot hold; nothing else changes.
[[nodiscard]] KV_APP_EXPORT QString xmlCharactersOnly(const QString &text);

// The XML declaration every package part begins with.
inline constexpr char kXmlDeclaration[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

struct KV_APP_EXPORT PackageEntry {
    QString name;
    QByteArray bytes;
};

// A package entry holding the UTF-8 bytes of text.
[[nodiscard]] KV_APP_EXPORT PackageEntry packageFile(const QString &name, const QString &text);

// A ZIP archive of the entries, in the given order (deflated). Throws std::runtime_error when libzip fails or
// cannot be loaded.
[[nodiscard]] KV_APP_EXPORT QByteArray zipPackage(const QList<PackageEntry> &entries);

} // namespace kv
