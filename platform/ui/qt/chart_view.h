// What the strip chart and the X-Y chart share: the operator pans and zooms them with the mouse,
// which stops their following until a double-click, and both offer the same menu.
#pragma once

#include "platform/ui/qt/qcustomplot_include.h"
#include <QString>

namespace sb::ui {

class ChartView : public QCustomPlot {
    Q_OBJECT
  public:
    explicit ChartView(QWidget* parent = nullptr);

    bool following() const { return following_; }
    // Following, the chart shows its newest points (a strip) or all of them (an X-Y chart);
    // the operator's pan or zoom turns it off.
    void set_following(bool on);
    virtual void fit_values() = 0;
    // Its view as the operator sees it now, for a picture taken before the next repaint.
    virtual void catch_up() = 0;
    virtual QString title() const = 0;

  Q_SIGNALS:
    void following_changed(bool on);
    void keys_moved_by_operator(const QCPRange& keys);

  protected:
    // A tenth of the span above and below, and a flat trace gets room too, so no point sits on
    // the plot's border.
    static QCPRange with_headroom(const QCPRange& values);
    // What a change of the following does beyond the flag; `turned` says whether it changed.
    virtual void following_set(bool on, bool turned) = 0;
    // Where the operator's pan or zoom may not take the view, put back before it is judged.
    virtual void keep_view_in_bounds() {}

    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    // Runs an event of the operator's; a change of either range stops the following.
    template <typename Handle> void watch_for_operator_view(Handle&& handle);

    bool following_ = true;
};

} // namespace sb::ui
