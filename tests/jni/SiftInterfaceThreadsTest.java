import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileReader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Eight Java threads train, recognise, inspect, rename, save, load and
 * discard the one shared service at the same time. The native methods take
 * turns, so the virtual machine survives and every answer is one that a call
 * made alone could give.
 */
public class SiftInterfaceThreadsTest {
    static final int THREADS = 8;
    static final int ROUNDS = 6;
    static File dir;
    static String crop;  // a 96 x 96 piece of the coffee photograph: a few keypoints, quick to extract

    @BeforeClass
    public static void cropTheCoffee() throws Exception {
        dir = TavorinTestSupport.tempDir();
        SiftInterface.cleanup();
        double[] trained = SiftInterface.trainAddNewObject(TavorinTestSupport.sample("coffee.pgm"));
        double[] coffee = SiftInterface.trainImageGetSIFTImage((int) trained[0]);
        SiftInterface.cleanup();
        int width = (int) coffee[0], side = 96, left = 100, top = 80;
        int[] pixels = new int[side * side];
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) pixels[y * side + x] = (int) coffee[2 + (top + y) * width + left + x];
        crop = TavorinTestSupport.writePgm(new File(dir, "crop.pgm"), side, side, pixels).getPath();
    }

    static String firstLine(File file) throws Exception {
        try (BufferedReader in = new BufferedReader(new FileReader(file))) {
            return in.readLine();
        }
    }

    /** One thread's work; every check is on answers of single calls. */
    static void work(int thread) throws Exception {
        File db = new File(dir, "thread" + thread + ".db");
        db.deleteOnExit();
        for (int round = 0; round < ROUNDS; ++round) {
            double[] trained = SiftInterface.trainAddNewObject(crop);
            // A new image founds a new object, whose model 0 holds the image's first keypoint.
            assertEquals(9, trained.length);
            assertTrue(trained[0] >= 0 && trained[1] >= 0);
            assertArrayEquals(new double[] {0, -1, -1, 0, 0, 0, 0}, java.util.Arrays.copyOfRange(trained, 2, 9), 0);

            double[] found = SiftInterface.findAllObjects(crop);
            assertEquals(8, found.length);
            assertEquals(-1.0, found[0], 0);
            assertTrue(found[2] == -1 || found[4] > 0);
            TavorinTestSupport.readKeypoints(SiftInterface.testImageGetImageKeypoints());
            TavorinTestSupport.checkGaussianSpace(SiftInterface.testImageGetGaussianSpace());

            double[] image = SiftInterface.trainImageGetSIFTImage((int) trained[0]);
            assertTrue(image.length == 1 ? image[0] == -1 : image.length == 2 + 96 * 96);
            double[] keys = SiftInterface.trainImageGetImageKeypoints((int) trained[0]);
            if (keys.length > 1) TavorinTestSupport.readKeypoints(keys);
            SiftInterface.changeObjectName((int) trained[1], "thread " + thread + " round " + round);
            SiftInterface.getObjectName((int) trained[1]);

            boolean withImages = round % 2 == 0;
            SiftInterface.saveToFile(db.getPath(), withImages);
            assertEquals(withImages ? "1" : "0", firstLine(db));
            if (round % 3 == 1) SiftInterface.loadFromFile(db.getPath());
            if ((thread + round) % 4 == 0) SiftInterface.cleanup();
        }
    }

    @Test
    public void eightThreadsShareTheServiceSafely() throws Exception {
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; ++t) {
            final int thread = t;
            Thread worker = new Thread(() -> {
                try {
                    start.await();
                    work(thread);
                } catch (Throwable e) {
                    failures.add(e);
                }
            }, "tavorin-" + t);
            threads.add(worker);
            worker.start();
        }
        start.countDown();
        for (Thread worker : threads) worker.join();
        if (!failures.isEmpty()) {
            AssertionError error = new AssertionError(failures.size() + " threads failed, the first: " + failures.peek());
            error.initCause(failures.peek());
            throw error;
        }
        // The service still works, and cleanup still gives a fresh one.
        SiftInterface.cleanup();
        assertEquals(0.0, SiftInterface.trainAddNewObject(crop)[0], 0);
        assertEquals(0.0, SiftInterface.findObject(crop, 0)[2], 0);
    }
}
