// A Qt plug-in that the launcher's program test loads into the built program (through
// QT_QPA_GENERIC_PLUGINS): it writes the title and text of every message box shown to the file
// that LA_BOX_REPORT names and closes the box, as a user would with OK.
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QTimer>

namespace {

class BoxReporter : public QObject {
  public:
    BoxReporter() {
        mTimer.callOnTimeout(this, &BoxReporter::Look);
        mTimer.start(20);
    }

  private:
    void Look() {
        for (QWidget* const window : QApplication::topLevelWidgets()) {
            auto* const box = qobject_cast<QMessageBox*>(window);
            if (box == nullptr || !box->isVisible()) {
                continue;
            }
            QFile report(qEnvironmentVariable("LA_BOX_REPORT"));
            if (report.open(QIODevice::Append)) {
                report.write((box->windowTitle() + "\n" + box->text() + "\n").toUtf8());
            }
            box->done(QMessageBox::Ok);
        }
    }

    QTimer mTimer;
};

}  // namespace

class BoxReporterPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "la_boxreporter.json")

  public:
    // The application keeps and deletes what a generic plug-in creates.
    QObject* create(QString const& name, QString const&) override {
        return name == "la_boxreporter" ? new BoxReporter : nullptr;
    }
};

#include "la_boxreporter.moc"
