#pragma once
#include "kv_export.h"

#include <QList>
#include <QPair>
#include <QString>

#include <vector>

namespace kv {

// A read-only XML document as a flat list of nodes in document order. Elements are named by their qualified name
// exactly as written (prefix included); namespaces are not resolved. Because nodes are stored in pre-order, the
// descendants of a node are the nodes right after it, up to its `last` index: walks need no recursion.
class KV_APP_EXPORT XmlTree {
public:
    struct Node {
        QString name;                            // qualified name; empty for a text node
        QString text;                            // text and CDATA content of a text node
        QList<QPair<QString, QString>> attributes; // qualified name, value
        int parent = -1;
        int last = 0;                            // index of the last node below this one (itself when a leaf)
    };

    // Parses an XML text; throws std::runtime_error on malformed XML.
    [[nodiscard]] static XmlTree parse(const QString &xml);
    // Decodes strict UTF-8 (a malformed sequence throws std::runtime_error) and parses it.
    [[nodiscard]] static XmlTree parseUtf8(const QByteArray &bytes);

    [[nodiscard]] const Node &node(int index) const { return m_nodes[size_t(index)]; }
    // The document element, or -1 for an empty document.
    [[nodiscard]] int root() const { return m_nodes.empty() ? -1 : 0; }

    // Every element of this name in the whole document, in document order.
    [[nodiscard]] std::vector<int> elements(const QString &name) const;
    // Every element of this name below `index`, in document order.
    [[nodiscard]] std::vector<int> elements(int index, const QString &name) const;
    // Direct child elements of this name.
    [[nodiscard]] std::vector<int> children(int index, const QString &name) const;
    // First direct child element of this name, or -1.
    [[nodiscard]] int firstChild(int index, const QString &name) const;
    // All text and CDATA below `index`, in document order.
    [[nodiscard]] QString innerText(int index) const;
    // The value of the attribute with this qualified name; empty when absent.
    [[nodiscard]] QString attribute(int index, const QString &name) const;
    // The value of the first attribute whose name without prefix is `localName`; empty when none.
    [[nodiscard]] QString attributeByLocalName(int index, const QString &localName) const;
    [[nodiscard]] bool hasAttribute(int index, const QString &name) const;

private:
    std::vector<Node> m_nodes;
};

} // namespace kv
