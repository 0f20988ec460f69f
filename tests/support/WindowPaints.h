#pragma once
// Counts the paints of the widgets of one window: the frames a person sees.

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

namespace tessaline::ui::test {

class WindowPaints final : public QObject {
public:
    explicit WindowPaints(QWidget* top) : m_top(top) { qApp->installEventFilter(this); }
    ~WindowPaints() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == m_top)
            ++count;
        return false;
    }
    int count = 0;

private:
    QWidget* m_top;
};

} // namespace tessaline::ui::test
