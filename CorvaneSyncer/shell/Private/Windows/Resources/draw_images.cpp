// Draws the windows' pictures that windows.qrc compiles in. Not part of the build: run it by hand
// when a picture changes, from this folder:
//   g++ -std=c++20 -fPIC draw_images.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_images
//   QT_QPA_PLATFORM=offscreen /tmp/draw_images .
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

QImage Canvas(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before anything is drawn over it.
    image.fill(Qt::transparent);
    return image;
}

// Two arrows chasing each other round a circle: the agent's mark.
void SyncArrows(QPainter& painter, QRectF const& box, QColor const& colour, qreal width) {
    QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Qt measures arcs in sixteenths of a degree, anticlockwise from three o'clock. This one runs
    // from 30 to 160 degrees and the next from 210 to 340, which leaves two gaps of 50 degrees for
    // the heads.
    painter.drawArc(box, 30 * 16, 130 * 16);
    painter.drawArc(box, 210 * 16, 130 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    QPointF const c = box.center();
    qreal const r = box.width() / 2;
    // Half the width of a head, which is as long as it is wide: a line width of 2 gives 3.2, so a
    // head of 6.4 by 6.4.
    qreal const a = width * 1.6;
    // Heads at the ends of the two arcs (160 and 340 degrees), pointing along the turn.
    QPolygonF left{{c.x() - r - a, c.y() - r * 0.34},
                   {c.x() - r + a, c.y() - r * 0.34},
                   {c.x() - r, c.y() + a - r * 0.34 + a}};
    QPolygonF right{{c.x() + r - a, c.y() + r * 0.34},
                    {c.x() + r + a, c.y() + r * 0.34},
                    {c.x() + r, c.y() - a + r * 0.34 - a}};
    painter.drawPolygon(left);
    painter.drawPolygon(right);
}

// Draws one of three signs on the disc: `syncing` is tested before `signin`, and with neither set
// the sign is a tick.
QImage Tray(QColor const& disc, bool syncing, bool signin) {
    QImage image = Canvas(22, 22);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(disc);
    painter.drawEllipse(QRectF(1, 1, 20, 20));
    if (syncing) {
        SyncArrows(painter, QRectF(6, 6, 10, 10), Qt::white, 2);
    } else if (signin) {
        painter.setBrush(Qt::white);
        // The bar and the dot below it form an exclamation mark.
        painter.drawRect(QRectF(10, 5, 2.4, 8));
        painter.drawEllipse(QRectF(9.9, 14.6, 2.6, 2.6));
    } else {
        QPen pen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.drawPolyline(QPolygonF{{6.5, 11.5}, {9.7, 14.8}, {15.5, 7.5}});
    }
    return image;
}

QImage Header(QColor const& top, QColor const& bottom) {
    QImage image = Canvas(360, 72);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, 72);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    painter.fillRect(image.rect(), fill);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 60));
    painter.drawEllipse(QRectF(18, 10, 56, 56));
    // The arrows share the pale disc's centre: 32 + 14 and 18 + 28 are both 46 across, 24 + 14 and
    // 10 + 28 both 38 down. SyncArrows leaves the painter without a pen and with its own brush, so
    // the brush is set again for the strip below.
    SyncArrows(painter, QRectF(32, 24, 28, 28), Qt::white, 4);
    painter.setBrush(QColor(255, 255, 255, 40));
    painter.drawRect(QRectF(0, 70, 360, 2));
    return image;
}

// A stack of three discs: a typed resource from the server.
QImage Resource(bool waiting) {
    QImage image = Canvas(48, 48);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor const side(46, 110, 170);
    QColor const lid(96, 160, 215);
    // Goes from the bottom disc, at y = 30, to the top one, at y = 8, so that each disc covers the
    // back of the one beneath it.
    for (int layer = 2; layer >= 0; --layer) {
        qreal const y = 8 + layer * 11;
        painter.setPen(Qt::NoPen);
        painter.setBrush(side);
        painter.drawRect(QRectF(8, y + 5, 32, 9));
        // The lower ellipse rounds off the side wall; the lid, drawn afterwards, covers the wall's
        // straight upper edge.
        painter.drawEllipse(QRectF(8, y + 9, 32, 10));
        painter.setBrush(lid);
        painter.setPen(QPen(side.darker(120), 1));
        painter.drawEllipse(QRectF(8, y, 32, 10));
    }
    if (waiting) {
        painter.setPen(QPen(Qt::white, 1.5));
        painter.setBrush(QColor(230, 140, 20));
        // A clock badge centred on (37, 37), where both hands start. It ends at 47, just inside
        // the 48 pixel canvas.
        painter.drawEllipse(QRectF(27, 27, 20, 20));
        painter.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(37, 37), QPointF(37, 31));
        painter.drawLine(QPointF(37, 37), QPointF(41, 39));
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Read after the application object is built, because that removes the options Qt knows from
    // argv.
    QString const folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    struct Picture {
        char const* name;
        QImage image;
    };
    Picture const pictures[] = {
        {"tray_22.png", Tray(QColor(40, 120, 200), false, false)},
        {"tray_signin_22.png", Tray(QColor(140, 140, 140), false, true)},
        {"tray_syncing_22.png", Tray(QColor(40, 160, 90), true, false)},
        {"header.png", Header(QColor(52, 126, 200), QColor(24, 78, 140))},
        {"header-notconnected.png", Header(QColor(150, 150, 150), QColor(95, 95, 95))},
        {"dataresource.png", Resource(false)},
        {"dataresource_waiting.png", Resource(true)},
    };
    for (auto const& picture : pictures) {
        // The first failure stops the run with exit code 1; pictures already written stay in the
        // folder.
        if (!picture.image.save(folder + "/" + picture.name, "PNG")) {
            std::fprintf(stderr, "could not write %s\n", picture.name);
            return 1;
        }
    }
    return 0;
}
