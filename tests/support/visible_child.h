#pragma once
#include <QString>
#include <QWidget>

namespace kv::test {

// The first shown descendant of that type and object name, or null.
template <class W>
W *visibleChild(QWidget *root, const QString &name)
{
    for (W *w : root->findChildren<W *>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

} // namespace kv::test
