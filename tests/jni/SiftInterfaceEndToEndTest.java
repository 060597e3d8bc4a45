import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.junit.BeforeClass;
import org.junit.FixMethodOrder;
import org.junit.Test;
import org.junit.runners.MethodSorters;

/**
 * Training and recognition on the sample photographs, from Java. The samples
 * are trained once; the save and load case runs last (cases run in name
 * order) because it replaces the service.
 */
@FixMethodOrder(MethodSorters.NAME_ASCENDING)
public class SiftInterfaceEndToEndTest {
    static final String[] OBJECTS = {"coffee", "cat", "astronaut", "rocket", "camera"};
    static final Map<String, double[]> trained = new HashMap<>();
    static double[] halfCoffee;  // training result of the coffee at half size, merged into it
    static double[] sceneBest;

    // Poses at which the scene holds its objects (samples/scene-truth.tsv):
    // scale, orientation, column and row translation.
    static final double[] COFFEE_IN_SCENE = {0.8, 0.5, 120.0, 40.0};
    static final double[] CAT_IN_SCENE = {0.6, -2.2, 505.0, 400.0};

    @BeforeClass
    public static void trainTheSamples() throws Exception {
        SiftInterface.cleanup();
        for (String name : OBJECTS) {
            double[] result = SiftInterface.trainAddNewObject(TavorinTestSupport.sample(name + ".pgm"));
            trained.put(name, result);
            assertTrue(SiftInterface.changeObjectName((int) result[1], name));
        }
        // A second view of the coffee at half size, each pixel the mean of a 2 x 2
        // block. (A copy of nearly the same scale and look would make twin
        // keypoints in every merged keygroup, and a twin counts as the ratio
        // test's competitor, so the object would no longer be recognised.)
        double[] coffee = SiftInterface.trainImageGetSIFTImage((int) trained.get("coffee")[0]);
        int w = (int) coffee[0], h = (int) coffee[1];
        int[] half = new int[(w / 2) * (h / 2)];
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                double sum = coffee[2 + 2 * y * w + 2 * x] + coffee[2 + 2 * y * w + 2 * x + 1]
                        + coffee[2 + (2 * y + 1) * w + 2 * x] + coffee[2 + (2 * y + 1) * w + 2 * x + 1];
                half[y * (w / 2) + x] = (int) Math.round(sum / 4);
            }
        }
        File file = TavorinTestSupport.writePgm(new File(TavorinTestSupport.tempDir(), "coffee-half.pgm"), w / 2, h / 2, half);
        halfCoffee = SiftInterface.trainAddToObject(file.getPath(), (int) trained.get("coffee")[1]);
        sceneBest = SiftInterface.findAllObjects(TavorinTestSupport.sample("scene.pgm"));
    }

    static void assertPose(String what, double[] expected, double[] match, int from) {
        assertEquals(what + " scale", expected[0], match[from], 0.05 * expected[0]);
        assertEquals(what + " orientation", 0.0, wrap(match[from + 1] - expected[1]), 0.05);
        assertEquals(what + " column translation", expected[2], match[from + 2], 6.0);
        assertEquals(what + " row translation", expected[3], match[from + 3], 6.0);
    }

    static double wrap(double angle) {
        return Math.atan2(Math.sin(angle), Math.cos(angle));
    }

    @Test
    public void aTrainingResultsOfTheSamples() {
        for (int i = 0; i < OBJECTS.length; ++i) {
            double[] result = trained.get(OBJECTS[i]);
            // Image i founds object i with its model 0.
            assertArrayEquals(OBJECTS[i], new double[] {i, i, 0, -1, -1, 0, 0, 0, 0}, result, 0);
            assertEquals(OBJECTS[i], SiftInterface.getObjectName(i));
            double[] keypoints = SiftInterface.trainImageGetImageKeypoints(i);
            assertTrue(OBJECTS[i] + " has keypoints", keypoints[0] > 20);
            for (TavorinTestSupport.Record r : TavorinTestSupport.readKeypoints(keypoints)) {
                // A founding image fixes its model's frame.
                assertEquals(r.imageX, r.modelX, 0);
                assertEquals(r.imageY, r.modelY, 0);
                assertEquals(0, r.modelImageIndex);
            }
            double[] image = SiftInterface.trainImageGetSIFTImage(i);
            assertEquals(2 + image[0] * image[1], image.length, 0);
            double[] space = SiftInterface.trainImageGetGaussianSpace(i);
            assertTrue(TavorinTestSupport.checkGaussianSpace(space) > 0);
            // The first level of the first octave covers the image at least.
            assertTrue(space[2] >= image[0] && space[3] >= image[1]);
        }
    }

    @Test
    public void bMergedViewIsFittedAtHalfScale() {
        double[] r = halfCoffee;
        assertEquals("image ID", 5.0, r[0], 0);
        assertEquals("object", 0.0, r[1], 0);
        assertEquals("merged into model 0", 0.0, r[2], 0);
        assertEquals(0.0, r[3], 0);
        assertEquals(0.0, r[4], 0);
        // Model frame to the half-size image: x' = x / 2 - 1/4 (pixel centres), likewise y'.
        assertEquals("scale", 0.5, r[5], 0.01);
        assertEquals("orientation", 0.0, r[6], 0.02);
        assertEquals("column translation", -0.25, r[7], 1.0);
        assertEquals("row translation", -0.25, r[8], 1.0);
    }

    @Test
    public void cModelKeypointsHoldEveryMergedImage() {
        Set<Integer> expected = new HashSet<>();
        int total = 0;
        for (int image : new int[] {0, 5}) {
            for (TavorinTestSupport.Record r : TavorinTestSupport.readKeypoints(SiftInterface.trainImageGetImageKeypoints(image))) {
                expected.add(r.id);
                ++total;
            }
        }
        for (int image : new int[] {0, 5}) {
            List<TavorinTestSupport.Record> model = TavorinTestSupport.readKeypoints(SiftInterface.modelGetKeypoints(image));
            Set<Integer> ids = new HashSet<>();
            Set<Integer> indexes = new HashSet<>();
            for (TavorinTestSupport.Record r : model) {
                ids.add(r.id);
                indexes.add(r.modelImageIndex);
            }
            assertEquals(total, model.size());
            assertEquals(expected, ids);
            assertEquals(Set.of(0, 1), indexes);
        }
        // Another object's model holds only its own image.
        assertEquals(SiftInterface.trainImageGetImageKeypoints(1)[0], SiftInterface.modelGetKeypoints(1)[0], 0);
    }

    @Test
    public void dFindAllObjectsReportsAPastedObject() {
        assertEquals(-1.0, sceneBest[0], 0);
        assertEquals(-1.0, sceneBest[1], 0);
        assertEquals(0.0, sceneBest[3], 0);
        int object = (int) sceneBest[2];
        assertTrue("coffee or cat, not " + object, object == 0 || object == 1);
        assertPose(OBJECTS[object], object == 0 ? COFFEE_IN_SCENE : CAT_IN_SCENE, sceneBest, 4);
    }

    @Test
    public void eFindObjectLocatesEachPastedObject() {
        String scene = TavorinTestSupport.sample("scene.pgm");
        double[] coffee = SiftInterface.findObject(scene, 0);
        assertEquals(0.0, coffee[2], 0);
        assertPose("coffee", COFFEE_IN_SCENE, coffee, 4);
        double[] cat = SiftInterface.findObject(scene, 1);
        assertEquals(1.0, cat[2], 0);
        assertPose("cat", CAT_IN_SCENE, cat, 4);
        // The test image is the scene, with its keypoints and scale space.
        double[] image = SiftInterface.testImageGetSIFTImage();
        assertEquals(640.0, image[0], 0);
        assertEquals(480.0, image[1], 0);
        assertTrue(TavorinTestSupport.checkGaussianSpace(SiftInterface.testImageGetGaussianSpace()) > 0);
    }

    @Test
    public void fGravelMatchesNothing() {
        assertArrayEquals(TavorinTestSupport.NO_MATCH,
                SiftInterface.findAllObjects(TavorinTestSupport.sample("gravel.pgm")), 0);
    }

    @Test
    public void gKeypointRecordsListWhoMatchedThem() {
        SiftInterface.findObject(TavorinTestSupport.sample("scene.pgm"), 0);
        List<TavorinTestSupport.Record> test = TavorinTestSupport.readKeypoints(SiftInterface.testImageGetImageKeypoints());
        List<TavorinTestSupport.Record> merged = TavorinTestSupport.readKeypoints(SiftInterface.trainImageGetImageKeypoints(5));
        Map<Integer, Integer> matchedKeypointOf = new HashMap<>();
        int unmatched = 0, matched = 0;
        for (TavorinTestSupport.Record r : test) {
            // Nothing points at a test keypoint.
            assertEquals(0, r.matchedBy.length);
            assertEquals(142, r.length);
            if (r.matchedKeypoint == -1) ++unmatched; else ++matched;
            matchedKeypointOf.put(r.id, r.matchedKeypoint);
        }
        assertTrue(unmatched > 0 && matched > 0);
        for (TavorinTestSupport.Record r : merged) matchedKeypointOf.put(r.id, r.matchedKeypoint);

        // Every matchedBy entry of a stored keypoint names a keypoint whose match is that stored keypoint.
        int twice = 0;
        for (TavorinTestSupport.Record r : TavorinTestSupport.readKeypoints(SiftInterface.trainImageGetImageKeypoints(0))) {
            assertEquals(142 + r.matchedBy.length, r.length);
            for (int by : r.matchedBy) assertEquals(Integer.valueOf(r.id), matchedKeypointOf.get(by));
            if (r.matchedBy.length == 2) {
                ++twice;
                // The descriptor starts at offset 16: 128 integers 0 to 255, not IDs.
                for (double v : r.desc) assertTrue(v >= 0 && v <= 255 && v == Math.rint(v));
            }
        }
        assertTrue("some stored keypoint is matched by a merged one and a test one", twice > 0);
    }

    @Test
    public void zSaveCleanupLoadFindsTheSame() throws Exception {
        File db = new File(TavorinTestSupport.tempDir(), "samples.db");
        db.deleteOnExit();
        double[] image = SiftInterface.trainImageGetSIFTImage(3);
        double[] space = SiftInterface.trainImageGetGaussianSpace(3);
        double[] keypoints = SiftInterface.trainImageGetImageKeypoints(3);
        SiftInterface.saveToFile(db.getPath(), true);
        assertTrue(db.length() > 0);
        SiftInterface.cleanup();
        assertEquals("", SiftInterface.getObjectName(0));

        SiftInterface.loadFromFile(db.getPath());
        for (int i = 0; i < OBJECTS.length; ++i) assertEquals(OBJECTS[i], SiftInterface.getObjectName(i));
        assertArrayEquals(image, SiftInterface.trainImageGetSIFTImage(3), 0);
        assertArrayEquals(space, SiftInterface.trainImageGetGaussianSpace(3), 0);
        List<TavorinTestSupport.Record> before = TavorinTestSupport.readKeypoints(keypoints);
        List<TavorinTestSupport.Record> after = TavorinTestSupport.readKeypoints(SiftInterface.trainImageGetImageKeypoints(3));
        assertEquals(before.size(), after.size());
        for (int k = 0; k < before.size(); ++k) {
            assertEquals(before.get(k).id, after.get(k).id);
            assertArrayEquals(before.get(k).desc, after.get(k).desc, 0);
        }

        double[] again = SiftInterface.findAllObjects(TavorinTestSupport.sample("scene.pgm"));
        assertEquals(sceneBest[2], again[2], 0);
        assertEquals(sceneBest[3], again[3], 0);
        for (int i = 4; i < 8; ++i) assertEquals("slot " + i, sceneBest[i], again[i], 1e-4 * (1 + Math.abs(sceneBest[i])));
        // The next stored image continues the saved numbering.
        assertNotEquals(-1.0, SiftInterface.trainImageGetSIFTImage(5)[0], 0);
        assertEquals(6.0, SiftInterface.trainAddNewObject(TavorinTestSupport.sample("gravel.pgm"))[0], 0);

        // Removing an object by one of its images: the removal image is stored and its keypoints
        // now belong to model 0 of the detached record that the removal returns.
        double[] removed = SiftInterface.trainremoveObject(TavorinTestSupport.sample("rocket.pgm"), 3);
        assertEquals(7.0, removed[0], 0);
        assertTrue(removed[1] >= 0);
        assertEquals(0.0, removed[2], 0);
        assertArrayEquals(new double[] {-1, -1, 0, 0, 0, 0}, java.util.Arrays.copyOfRange(removed, 3, 9), 0);
        assertEquals("", SiftInterface.getObjectName(3));
        // That model is reported (not the array -1) and is a well-formed keypoint array.
        TavorinTestSupport.readKeypoints(SiftInterface.modelGetKeypoints(7));
    }
}
