package com.tovrin.qz.core.server.ui.general.notification;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import jnitest.Expect;

/**
 * libqznotifications in a real VM against the fake notification service on the test's private
 * session bus. Argument: the fake service's program.
 */
public final class NotificationCenterTest {
    private record Click(String type, String identifier, Thread thread) {}

    private static final BlockingQueue<Click> clicks = new LinkedBlockingQueue<>();
    private static final Expect expect = new Expect();

    private NotificationCenterTest() {}

    public static void main(String[] args) throws Exception {
        QZ_TNotificationCenter.setListener(
                (type, identifier) -> clicks.add(new Click(type, identifier, Thread.currentThread())));

        expect.that("without a service, posting answers false",
                !QZ_TNotificationCenter.sendNotification("job", "1", "t", "s", "i"));
        expect.that("without a service, removing answers false",
                !QZ_TNotificationCenter.removeNotification("job", "1"));

        try (FakeService service = FakeService.start(args[0])) {
            postTwiceRemoveThrice(service);
            removeMatchesTypeAndIdentifier(service);
            removeSkipsWhatTheServiceDropped(service);
            clickFromUnattachedThread(service);
            clicksThatAreNotOurs(service);
            nullTypeOrIdentifier(service);
            textBeyondTheBasicPlane(service);
        }
        System.exit(expect.finish());
    }

    private static String post(FakeService service, String type, String identifier)
            throws InterruptedException {
        expect.that("posting " + type + "/" + identifier,
                QZ_TNotificationCenter.sendNotification(type, identifier, "Title", null, null));
        String[] notified = service.nextFields();
        expect.equal("service shows " + type + "/" + identifier, "notify", notified[0]);
        return notified.length > 1 ? notified[1] : "?";
    }

    private static void postTwiceRemoveThrice(FakeService service) throws InterruptedException {
        expect.that("first post",
                QZ_TNotificationCenter.sendNotification("job", "7", "Done", "Sub", "Info"));
        String[] first = service.nextFields();
        expect.equal("what the service was given",
                new String[] {"notify", first[1], "Done", "Sub\\nInfo", "default,Open",
                        "message-new-instant"},
                first);
        String second = post(service, "job", "7");

        expect.that("first remove", QZ_TNotificationCenter.removeNotification("job", "7"));
        expect.that("second remove", QZ_TNotificationCenter.removeNotification("job", "7"));
        expect.that("third remove", !QZ_TNotificationCenter.removeNotification("job", "7"));
        expect.equal("closed in posting order, one each",
                "close\t" + first[1] + "\nclose\t" + second + "\n", service.sync());
    }

    private static void removeMatchesTypeAndIdentifier(FakeService service)
            throws InterruptedException {
        String id = post(service, "job", "8");
        expect.that("another identifier", !QZ_TNotificationCenter.removeNotification("job", "9"));
        expect.that("another type", !QZ_TNotificationCenter.removeNotification("Job", "8"));
        expect.equal("nothing withdrawn", "", service.sync());
        expect.that("the right pair", QZ_TNotificationCenter.removeNotification("job", "8"));
        expect.equal("withdrawn", "close\t" + id + "\n", service.sync());
    }

    private static void removeSkipsWhatTheServiceDropped(FakeService service)
            throws InterruptedException {
        String dropped = post(service, "job", "10");
        service.send("forget " + dropped);
        String shown = post(service, "job", "10");
        expect.that("remove after the service dropped one",
                QZ_TNotificationCenter.removeNotification("job", "10"));
        expect.equal("the dropped one is tried, the shown one closed",
                "close-unknown\t" + dropped + "\nclose\t" + shown + "\n", service.sync());
        expect.that("nothing left", !QZ_TNotificationCenter.removeNotification("job", "10"));
    }

    private static Click nextClick() throws InterruptedException {
        return clicks.poll(10, TimeUnit.SECONDS);
    }

    private static void clickFromUnattachedThread(FakeService service) throws InterruptedException {
        String id = post(service, "job", "42");
        service.send("click " + id + " default");
        Click click = nextClick();
        expect.that("the click reaches notificationActivated", click != null);
        if (click == null) {
            return;
        }
        expect.equal("clicked type", "job", click.type());
        expect.equal("clicked identifier", "42", click.identifier());
        expect.that("reported on a thread of the library", click.thread() != Thread.currentThread()
                && !click.thread().getName().equals("fake-service-output"));
        click.thread().join(10_000);
        expect.that("the thread is detached after the call", !click.thread().isAlive());
        // The service closes a clicked notification; whether its NotificationClosed has been
        // heard yet or the close is tried and refused, nothing is withdrawn.
        expect.that("a clicked notification that the service closed is not removed again",
                !QZ_TNotificationCenter.removeNotification("job", "42"));
        service.sync();

        String again = post(service, "job", "43");
        service.send("click " + again + " default");
        Click second = nextClick();
        expect.that("a second click is reported as well",
                second != null && second.identifier().equals("43"));
        expect.equal("clicks make no calls to the service", "", service.sync());
    }

    private static void clicksThatAreNotOurs(FakeService service) throws InterruptedException {
        String id = post(service, "job", "44");
        service.send("click 999 default");
        service.send("click " + id + " other");
        service.send("rogue " + id + " default");
        service.send("click " + id + " default");
        Click click = nextClick();
        expect.that("only the service's default action on our notification is a click",
                click != null && click.identifier().equals("44"));
        service.sync();
        expect.that("and nothing else was reported", clicks.poll(200, TimeUnit.MILLISECONDS) == null);
    }

    private static void nullTypeOrIdentifier(FakeService service) throws InterruptedException {
        expect.that("a post without type is still shown",
                QZ_TNotificationCenter.sendNotification(null, "x", null, null, null));
        String[] shown = service.nextFields();
        expect.equal("shown with empty fields", "\t\tdefault,Open",
                String.join("\t", shown[2], shown[3], shown[4]));
        expect.that("a post without identifier is still shown",
                QZ_TNotificationCenter.sendNotification("x", null, "t", "s", "i"));
        String[] other = service.nextFields();
        expect.that("remove without type", !QZ_TNotificationCenter.removeNotification(null, "x"));
        expect.that("remove without identifier", !QZ_TNotificationCenter.removeNotification("x", null));
        service.send("click " + shown[1] + " default");
        service.send("click " + other[1] + " default");
        service.sync();
        expect.that("a click on them reports nothing", clicks.poll(200, TimeUnit.MILLISECONDS) == null);
    }

    private static void textBeyondTheBasicPlane(FakeService service) throws InterruptedException {
        String identifier = "ключ \uD83D\uDE00";
        expect.that("post with text beyond the basic plane",
                QZ_TNotificationCenter.sendNotification("τύπος", identifier, "Tïtle \uD83D\uDE00",
                        "broken \uD800 half", null));
        String[] shown = service.nextFields();
        expect.equal("title reaches the service as UTF-8", "Tïtle \uD83D\uDE00", shown[2]);
        expect.equal("a lone surrogate becomes U+FFFD", "broken \uFFFD half", shown[3]);
        service.send("click " + shown[1] + " default");
        Click click = nextClick();
        expect.that("the click gives the texts back unchanged", click != null
                && click.type().equals("τύπος") && click.identifier().equals(identifier));
        expect.that("and they find it again", QZ_TNotificationCenter.sendNotification("τύπος",
                identifier, "t", null, null));
        service.next();
        expect.that("remove by them", QZ_TNotificationCenter.removeNotification("τύπος", identifier));
    }
}
