/*
 * Turns XML into one flat node list and answers queries as scans over index ranges. parseUtf8
 * decodes and passes on to parse, which fills the list in a single pass; after that the queries
 * only read it. They depend on `last`, which parse completes when an element ends, to bound a
 * subtree or step over it. Searches and innerText accept the -1 that firstChild or root may return
 * and give an empty result, but attribute lookups need a valid index.
 */
#include "core/formats/xml_tree.h"

#include <QHash>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <stdexcept>

namespace kv {

XmlTree XmlTree::parseUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end of the input an error, where the decoder would
    // otherwise wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw std::runtime_error("the document is not valid UTF-8");
    return parse(text);
}

XmlTree XmlTree::parse(const QString &xml)
{
    XmlTree tree;
    QXmlStreamReader reader(xml);
    // Documents are matched by the prefixes as written; an undeclared prefix is not an error here.
    reader.setNamespaceProcessing(false);
    QHash<QString, QString> names; // shares one string per distinct element or attribute name
    const auto intern = [&names](QStringView view) {
        QString s = view.toString();
        const auto it = names.constFind(s);
        if (it != names.constEnd())
            return *it;
        names.insert(s, s);
        return s;
    };
    // Index of the element now open, or -1 outside the document element.
    int current = -1;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            Node n;
            n.name = intern(reader.qualifiedName());
            const QXmlStreamAttributes attrs = reader.attributes();
            n.attributes.reserve(attrs.size());
            for (const QXmlStreamAttribute &a : attrs)
                n.attributes.append({intern(a.qualifiedName()), a.value().toString()});
            n.parent = current;
            current = int(tree.m_nodes.size());
            // Provisional: the element counts as a leaf until its end tag is read.
            n.last = current;
            tree.m_nodes.push_back(std::move(n));
            break;
        }
        case QXmlStreamReader::EndElement: {
            const int last = int(tree.m_nodes.size()) - 1;
            // Whatever was added since the start tag lies below this element. In
            // <a><b>x</b><c/></a> the nodes are a 0, b 1, text 2, c 3, so `last` becomes 2 for b,
            // 3 for c and 3 for a.
            tree.m_nodes[size_t(current)].last = last;
            current = tree.m_nodes[size_t(current)].parent;
            break;
        }
        case QXmlStreamReader::Characters:
            // Text outside the document element is dropped. Inside it even whitespace between
            // elements gets a node.
            if (current >= 0) {
                Node n;
                n.text = reader.text().toString();
                n.parent = current;
                n.last = int(tree.m_nodes.size());
                tree.m_nodes.push_back(std::move(n));
            }
            break;
        default:
            break;
        }
    }
    // An error ends the loop too, so the tree may be incomplete until this check has passed.
    if (reader.hasError())
        throw std::runtime_error(QStringLiteral("malformed XML at line %1: %2")
                                     .arg(reader.lineNumber())
                                     .arg(reader.errorString())
                                     .toStdString());
    return tree;
}

std::vector<int> XmlTree::elements(const QString &name) const
{
    std::vector<int> out;
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        // Text nodes have an empty name, so a search for a non-empty name passes them by.
        if (m_nodes[i].name == name)
            out.push_back(int(i));
    }
    return out;
}

std::vector<int> XmlTree::elements(int index, const QString &name) const
{
    std::vector<int> out;
    if (index < 0)
        return out;
    for (int i = index + 1; i <= m_nodes[size_t(index)].last; ++i) {
        if (m_nodes[size_t(i)].name == name)
            out.push_back(i);
    }
    return out;
}

std::vector<int> XmlTree::children(int index, const QString &name) const
{
    std::vector<int> out;
    if (index < 0)
        return out;
    // Jumping to `last` + 1 skips the whole subtree of each child, so grandchildren are never
    // looked at.
    for (int i = index + 1; i <= m_nodes[size_t(index)].last; i = m_nodes[size_t(i)].last + 1) {
        if (m_nodes[size_t(i)].name == name)
            out.push_back(i);
    }
    return out;
}

int XmlTree::firstChild(int index, const QString &name) const
{
    if (index < 0)
        return -1;
    for (int i = index + 1; i <= m_nodes[size_t(index)].last; i = m_nodes[size_t(i)].last + 1) {
        if (m_nodes[size_t(i)].name == name)
            return i;
    }
    return -1;
}

QString XmlTree::innerText(int index) const
{
    QString out;
    if (index < 0)
        return out;
    // Pieces from every depth are joined without a separator: <p>a<b>b</b></p> gives "ab".
    for (int i = index + 1; i <= m_nodes[size_t(index)].last; ++i) {
        const Node &n = m_nodes[size_t(i)];
        if (n.name.isEmpty())
            out += n.text;
    }
    return out;
}

QString XmlTree::attribute(int index, const QString &name) const
{
    for (const auto &[key, value] : m_nodes[size_t(index)].attributes) {
        if (key == name)
            return value;
    }
    // An attribute that is present but empty gives the same answer; hasAttribute tells the two
    // apart.
    return {};
}

bool XmlTree::hasAttribute(int index, const QString &name) const
{
    for (const auto &attr : m_nodes[size_t(index)].attributes) {
        if (attr.first == name)
            return true;
    }
    return false;
}

QString XmlTree::attributeByLocalName(int index, const QString &localName) const
{
    for (const auto &[key, value] : m_nodes[size_t(index)].attributes) {
        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        // "r:id" and "id" both match "id"; the first in the node's list wins.
        const QStringView local = colon < 0 ? QStringView(key) : QStringView(key).mid(colon + 1);
        if (local == localName)
            return value;
    }
    return {};
}

} // namespace kv
