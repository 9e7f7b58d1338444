// A label that looks and acts like a link: blue (grey while disabled), underlined under the
// pointer, and clicked by any mouse button.
#ifndef CVAUTHQT_CLICKABLELABEL_H
#define CVAUTHQT_CLICKABLELABEL_H

#include <QLabel>

namespace CVAuthQt {

class ClickableLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ClickableLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void SetUnderlined(bool on);
};

}  // namespace CVAuthQt

#endif
