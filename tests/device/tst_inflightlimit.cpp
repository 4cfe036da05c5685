// The bound on queued calls between workers: a slow consumer holds its producer back with every
// call delivered once and in order, and a consumer whose thread does not run stops holding the
// producer back after the stall time, then holds it again once it takes calls.
#include "inflightlimit.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

class Producer : public QObject
{
    Q_OBJECT
signals:
    void item(int n, QByteArray payload);
};

class Consumer : public QObject
{
public:
    std::atomic<int> received{0};
    std::atomic<bool> inOrder{true};
    std::atomic<int> mostAhead{0};
    std::atomic<int> *sent = nullptr;
    int sleepUs = 0;

    void take(int n, const QByteArray &payload)
    {
        if (n != received.load() || payload.size() != 1024)
            inOrder = false;
        // Calls the producer has finished emitting and this one has not taken yet.
        mostAhead = std::max(mostAhead.load(), sent->load() - received.load());
        if (sleepUs)
            std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
        ++received;
    }
};

class TestInFlightLimit : public QObject
{
    Q_OBJECT

private slots:
    void slowConsumerHoldsProducerBack_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("sleepUs");
        QTest::newRow("one at a time") << 1 << 200 << 200;
        QTest::newRow("a few") << 4 << 400 << 300;
        QTest::newRow("many, fast consumer") << 64 << 5000 << 0;
    }
    void slowConsumerHoldsProducerBack()
    {
        QFETCH(int, limit);
        QFETCH(int, items);
        QFETCH(int, sleepUs);
        Producer producer;
        Consumer consumer;
        std::atomic<int> sent{0};
        consumer.sent = &sent;
        consumer.sleepUs = sleepUs;
        QThread thread;
        consumer.moveToThread(&thread);
        const auto inFlight
            = connectBounded(5000, &producer, &Producer::item, &consumer, &Consumer::take, limit);
        thread.start();
        std::thread feeder([&] {
            for (int n = 0; n < items; ++n) {
                emit producer.item(n, QByteArray(1024, char(n)));
                ++sent;
            }
        });
        feeder.join();
        QTRY_COMPARE_WITH_TIMEOUT(consumer.received.load(), items, 60000);
        thread.quit();
        thread.wait();
        QVERIFY(consumer.inOrder);
        QVERIFY2(consumer.mostAhead <= limit,
                 qPrintable(QString("%1 queued").arg(consumer.mostAhead.load())));
        QVERIFY(inFlight->peak() <= limit);
        QCOMPARE(inFlight->stalls(), 0);
        QCOMPARE(inFlight->inFlight(), 0);
        if (sleepUs)
            QCOMPARE(inFlight->peak(), limit); // the slow consumer did hold the producer back
    }

    // A consumer whose thread has not started takes nothing: the producer waits out the stall
    // once and then goes on; once the consumer runs and takes calls, the bound holds again.
    void stalledConsumerReleasesProducer()
    {
        Producer producer;
        Consumer consumer;
        std::atomic<int> sent{0};
        consumer.sent = &sent;
        QThread thread;
        consumer.moveToThread(&thread);
        const auto inFlight
            = connectBounded(200, &producer, &Producer::item, &consumer, &Consumer::take, 2);
        QElapsedTimer took;
        took.start();
        std::thread feeder([&] {
            for (int n = 0; n < 20; ++n) {
                emit producer.item(n, QByteArray(1024, 'x'));
                ++sent;
            }
        });
        feeder.join();
        QVERIFY(took.elapsed() >= 190);
        QVERIFY2(took.elapsed() < 3000, "the producer waited the stall out more than once");
        QCOMPARE(inFlight->stalls(), 1);
        QCOMPARE(inFlight->inFlight(), 20);

        consumer.sleepUs = 1000;
        thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(consumer.received.load(), 20, 10000);
        const int before = consumer.mostAhead;
        consumer.mostAhead = 0;
        std::thread more([&] {
            for (int n = 20; n < 60; ++n) {
                emit producer.item(n, QByteArray(1024, 'y'));
                ++sent;
            }
        });
        more.join();
        QTRY_COMPARE_WITH_TIMEOUT(consumer.received.load(), 60, 10000);
        thread.quit();
        thread.wait();
        QVERIFY(before >= 19);
        QVERIFY(consumer.inOrder);
        QVERIFY2(consumer.mostAhead <= 2,
                 qPrintable(QString("%1 queued").arg(consumer.mostAhead.load())));
        QCOMPARE(inFlight->stalls(), 1);
    }
};

QTEST_GUILESS_MAIN(TestInFlightLimit)
#include "tst_inflightlimit.moc"
