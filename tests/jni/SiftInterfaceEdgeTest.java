import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.File;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The bridge's encodings and failure answers on small inputs. Each case
 * starts from a fresh service; a 3 x 2 image keeps extraction instant (it
 * yields no keypoints).
 */
public class SiftInterfaceEdgeTest {
    static final int[] TINY_PIXELS = {10, 20, 30, 40, 50, 60};
    static File tiny;

    // The very first native calls of the process, made before any case runs.
    static String firstObjectName;
    static double[] firstTrainImage, firstTestKeypoints, firstTestSpace;

    @BeforeClass
    public static void firstCallsAndFixtures() throws Exception {
        firstObjectName = SiftInterface.getObjectName(0);
        firstTrainImage = SiftInterface.trainImageGetSIFTImage(0);
        firstTestKeypoints = SiftInterface.testImageGetImageKeypoints();
        firstTestSpace = SiftInterface.testImageGetGaussianSpace();
        tiny = TavorinTestSupport.writePgm(new File(TavorinTestSupport.tempDir(), "tiny.pgm"), 3, 2, TINY_PIXELS);
    }

    @Before
    public void freshService() {
        SiftInterface.cleanup();
    }

    @Test
    public void firstCallOnAFreshProcessCreatesAnEmptyService() {
        assertEquals("", firstObjectName);
        assertArrayEquals(TavorinTestSupport.MINUS_ONE, firstTrainImage, 0);
        // Before any recognition the test image has no keypoints and no scale space.
        assertArrayEquals(new double[] {0}, firstTestKeypoints, 0);
        assertArrayEquals(new double[] {0}, firstTestSpace, 0);
    }

    @Test
    public void unknownImageIDsGiveMinusOne() {
        int[] ids = {0, 1, 99, -1, Integer.MIN_VALUE};
        for (int id : ids) {
            String at = "image " + id;
            assertArrayEquals(at, TavorinTestSupport.MINUS_ONE, SiftInterface.trainImageGetSIFTImage(id), 0);
            assertArrayEquals(at, TavorinTestSupport.MINUS_ONE, SiftInterface.trainImageGetImageKeypoints(id), 0);
            assertArrayEquals(at, TavorinTestSupport.MINUS_ONE, SiftInterface.trainImageGetGaussianSpace(id), 0);
            assertArrayEquals(at, TavorinTestSupport.MINUS_ONE, SiftInterface.modelGetKeypoints(id), 0);
        }
        assertEquals("", SiftInterface.getModelName(0, 0));
    }

    @Test
    public void smallImageIsStoredAndEncodedPixelByPixel() {
        double[] trained = SiftInterface.trainAddNewObject(tiny.getPath());
        // Image 0, object 0; no keypoints, so no model to name in slot 2.
        assertArrayEquals(new double[] {0, 0, -1, -1, -1, 0, 0, 0, 0}, trained, 0);
        assertArrayEquals(new double[] {3, 2, 10, 20, 30, 40, 50, 60},
                SiftInterface.trainImageGetSIFTImage(0), 0);
        assertArrayEquals(new double[] {0}, SiftInterface.trainImageGetImageKeypoints(0), 0);
        // An image that belongs to no model has no model keypoints to report.
        assertArrayEquals(TavorinTestSupport.MINUS_ONE, SiftInterface.modelGetKeypoints(0), 0);
        TavorinTestSupport.checkGaussianSpace(SiftInterface.trainImageGetGaussianSpace(0));
        assertEquals(1.0, SiftInterface.trainAddNewObject(tiny.getPath())[0], 0);
    }

    @Test
    public void recognitionWithoutAMatchGivesTheNoMatchArray() {
        assertArrayEquals(TavorinTestSupport.NO_MATCH, SiftInterface.findAllObjects(tiny.getPath()), 0);
        // The test image is the one just recognised.
        assertArrayEquals(new double[] {3, 2, 10, 20, 30, 40, 50, 60}, SiftInterface.testImageGetSIFTImage(), 0);
        SiftInterface.trainAddNewObject(tiny.getPath());
        assertArrayEquals(TavorinTestSupport.NO_MATCH, SiftInterface.findAllObjects(tiny.getPath()), 0);
        assertArrayEquals(TavorinTestSupport.NO_MATCH, SiftInterface.findObject(tiny.getPath(), 0), 0);
        assertArrayEquals(TavorinTestSupport.NO_MATCH, SiftInterface.findObject(tiny.getPath(), 5), 0);
        // Saving clears the test state; whatever the test image reports then must be a whole image.
        SiftInterface.saveToFile(new File(tiny.getParentFile(), "state.db").getPath(), false);
        double[] cleared = SiftInterface.testImageGetSIFTImage();
        assertEquals(2 + cleared[0] * cleared[1], cleared.length, 0);
    }

    @Test
    public void trainingAMissingObjectStoresNothing() {
        String file = tiny.getPath();
        assertArrayEquals(new double[] {-1, 7, -1, 7, -1, 0, 0, 0, 0}, SiftInterface.trainAddNewModel(file, 7), 0);
        assertArrayEquals(new double[] {-1, 7, -1, -1, -1, -1, -1, -1, -1}, SiftInterface.trainAddToObject(file, 7), 0);
        assertArrayEquals(new double[] {0, 7, -1, 7, -1, 0, 0, 0, 0}, SiftInterface.trainremoveModel(file, 7, 0), 0);
        SiftInterface.deleteimage(file, 7);
        assertArrayEquals(TavorinTestSupport.MINUS_ONE, SiftInterface.trainImageGetSIFTImage(0), 0);
        // The next stored image still receives the first ID.
        assertEquals(0.0, SiftInterface.trainAddNewObject(file)[0], 0);
    }

    @Test
    public void removingAModelAlwaysReportsSlotZeroAsZero() {
        String file = tiny.getPath();
        SiftInterface.trainAddNewObject(file);
        double[] removed = SiftInterface.trainremoveModel(file, 0, 0);
        assertEquals(9, removed.length);
        assertEquals(0.0, removed[0], 0);
        assertEquals(0.0, removed[1], 0);
        assertEquals(0.0, removed[3], 0);
        assertEquals(-1.0, removed[4], 0);
        // The removal image is stored (image 1) even though slot 0 does not say so.
        assertEquals(3.0, SiftInterface.trainImageGetSIFTImage(1)[0], 0);
    }

    @Test
    public void renamingObjectsAndModels() {
        SiftInterface.trainAddNewObject(tiny.getPath());
        SiftInterface.trainAddNewObject(tiny.getPath());
        String current = SiftInterface.getObjectName(0);
        assertFalse(current.isEmpty());
        // The current name is taken, by the object itself.
        assertFalse(SiftInterface.changeObjectName(0, current));
        assertTrue(SiftInterface.changeObjectName(0, "mug"));
        assertFalse(SiftInterface.changeObjectName(0, "mug"));
        assertFalse(SiftInterface.changeObjectName(1, "mug"));
        assertFalse(SiftInterface.changeObjectName(2, "jug"));
        assertEquals("mug", SiftInterface.getObjectName(0));

        assertFalse(SiftInterface.changeModelName(0, 0, SiftInterface.getModelName(0, 0)));
        assertTrue(SiftInterface.changeModelName(0, 0, "front"));
        // Model names are unique only within their object.
        assertTrue(SiftInterface.changeModelName(1, 0, "front"));
        assertFalse(SiftInterface.changeModelName(0, 1, "side"));
        assertEquals("front", SiftInterface.getModelName(1, 0));
        // Non-ASCII text crosses in both directions.
        assertTrue(SiftInterface.changeObjectName(1, "Tasse \u00e4\u20ac"));
        assertEquals("Tasse \u00e4\u20ac", SiftInterface.getObjectName(1));
    }

    @Test
    public void cleanupLeavesAFreshEmptyService() {
        SiftInterface.trainAddNewObject(tiny.getPath());
        assertTrue(SiftInterface.changeObjectName(0, "mug"));
        SiftInterface.cleanup();
        assertEquals("", SiftInterface.getObjectName(0));
        assertArrayEquals(TavorinTestSupport.MINUS_ONE, SiftInterface.trainImageGetSIFTImage(0), 0);
        assertEquals(0.0, SiftInterface.trainAddNewObject(tiny.getPath())[0], 0);
        SiftInterface.cleanup();
        SiftInterface.cleanup();
    }

    @Test
    public void nullAndMissingFileNamesAreRefused() {
        String missing = new File(tiny.getParentFile(), "no-such-file.pgm").getPath();
        for (String file : new String[] {null, missing}) {
            String at = String.valueOf(file);
            assertArrayEquals(at, new double[] {-1, -1, -1, -1, -1, 0, 0, 0, 0}, SiftInterface.trainAddNewObject(file), 0);
            assertArrayEquals(at, new double[] {-1, -1, -1, -1, -1, 0, 0, 0, 0}, SiftInterface.trainremoveObject(file, 0), 0);
            assertArrayEquals(at, TavorinTestSupport.NO_MATCH, SiftInterface.findAllObjects(file), 0);
            assertArrayEquals(at, TavorinTestSupport.NO_MATCH, SiftInterface.findObject(file, 0), 0);
        }
        assertArrayEquals(TavorinTestSupport.MINUS_ONE, SiftInterface.trainImageGetSIFTImage(0), 0);

        SiftInterface.trainAddNewObject(tiny.getPath());
        assertArrayEquals(new double[] {-1, 0, -1, 0, -1, 0, 0, 0, 0}, SiftInterface.trainAddNewModel(null, 0), 0);
        assertArrayEquals(new double[] {-1, 0, -1, -1, -1, -1, -1, -1, -1}, SiftInterface.trainAddToObject(null, 0), 0);
        assertArrayEquals(new double[] {0, 0, -1, 0, -1, 0, 0, 0, 0}, SiftInterface.trainremoveModel(null, 0, 0), 0);
        assertFalse(SiftInterface.changeObjectName(0, null));
        assertFalse(SiftInterface.changeModelName(0, 0, null));
        SiftInterface.deleteimage(null, 0);
        SiftInterface.saveToFile(null, true);
        // A load that cannot happen keeps the state.
        SiftInterface.loadFromFile(null);
        SiftInterface.loadFromFile(missing);
        assertFalse(SiftInterface.getObjectName(0).isEmpty());
        assertEquals(3.0, SiftInterface.trainImageGetSIFTImage(0)[0], 0);
        assertArrayEquals(TavorinTestSupport.MINUS_ONE, SiftInterface.trainImageGetSIFTImage(1), 0);
    }
}
