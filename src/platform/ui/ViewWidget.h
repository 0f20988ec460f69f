#pragma once
// The Qt side of a view (internal to the UI layer): a widget that paints through its view and
// hands touches to it and to its gesture recognisers.

#include "platform/ui/View.h"

#include <QColor>
#include <QPainter>
#include <QWidget>

namespace tessaline::ui {

QColor toQColor(const Color& color);
// The font Painter::drawText draws a text of that size and weight in.
QFont paintedTextFont(double pointSize, bool bold);
Color fromQColor(const QColor& color);
// The colour of the ring a view shows while it has the keyboard: its tint, unless the view is
// filled with a colour the tint does not stand out from.
QColor focusRingColor(const Color& tint, const Color& fill);
// The key of a Qt key event as screens see it.
KeyPress keyPressFromEvent(const class QKeyEvent& event);

class QtPainter final : public Painter {
public:
    QtPainter(QPainter& painter, double originY) : m_painter(painter), m_originY(originY) { }
    void fillRect(Rect rect, const Color& color, double cornerRadius = 0) override;
    void drawImage(Rect rect, const Image& image) override;
    // The image, showing only inside `clip` with its corners rounded by the radius.
    void drawImage(Rect rect, const Image& image, Rect clip, double cornerRadius);
    void drawText(Rect rect, const std::string& text, const Color& color, double pointSize, bool bold, int alignment) override;

private:
    QRectF map(Rect rect) const { return QRectF(rect.x, rect.y + m_originY, rect.width, rect.height); }
    QPainter& m_painter;
    double m_originY;
};

class ViewWidget final : public QWidget {
public:
    explicit ViewWidget(View* view);
    View* view() const { return m_view; }
    void detach() { m_view = nullptr; }
    double originOffsetY = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    Point toView(const QPointF& position) const { return { position.x(), position.y() - originOffsetY }; }
    bool wantsTouches() const;
    // A press that turns into a drag over a view that does not scroll moves the nearest
    // scrolling view around it instead, as a finger's drag would.
    bool handDragToScrollingAncestor(Point location, QPointF global);
    Point inHandedView(QPointF global) const;
    View* m_view;
    bool m_tracking = false;
    Point m_pressAt;
    QPointF m_pressGlobal;
    std::weak_ptr<View> m_handedTo;
    bool m_focusVisible = false;
};

} // namespace tessaline::ui
