/**
 * The Tavorin recognition library from Java: training, recognition, naming,
 * saving, loading and inspection through native methods of
 * {@code libsifttavorin.so}.
 *
 * <p>All methods share one service for the whole process; the first call
 * creates it and {@link #cleanup()} discards it. They may be called from any
 * number of threads: the native side serialises them with one lock around
 * the shared service (its creation and {@link #cleanup()} included), so each
 * call runs alone and to completion, and a call waits while another runs. A
 * sequence of calls is not atomic: between a thread's training and its
 * inspection another thread may clean up or load. No method throws: failures
 * come back as the encodings below, and the library prints the reason on
 * standard error.
 *
 * <p>The library is loaded with {@code System.loadLibrary("sifttavorin")},
 * or with {@code System.load} from the path in the system property
 * {@value #LIBRARY_PROPERTY} when that is set.
 *
 * <p>Array encodings (all values doubles; integers exactly):
 * <ul>
 * <li>Image: width, height, then width &times; height pixels 0&ndash;255 row
 *     by row.</li>
 * <li>Keypoints: the count n, then n records of 142 + m values: id, modelY,
 *     modelX, modelOrientation, modelScale, imageY, imageX, imageOrientation,
 *     imageScale, scaleIndex, octave, modelImageIndex, the ID of the matched
 *     keypoint (&minus;1 for none), m, the m IDs of the keypoints matched to
 *     this one, and the 128 descriptor values.</li>
 * <li>Scale space: the number of octaves; per octave its number of levels and
 *     each level's width, height and width &times; height samples.</li>
 * <li>Match: &minus;1, &minus;1, objectID, modelID, scale, orientation,
 *     column translation, row translation of the best match; without a match
 *     &minus;1, &minus;1, &minus;1, &minus;1, 1, 0, 0, 0. The match maps
 *     model-image coordinates to the test image:
 *     x' = s&middot;cos(o)&middot;x &minus; s&middot;sin(o)&middot;y + tx,
 *     y' = s&middot;sin(o)&middot;x + s&middot;cos(o)&middot;y + ty.</li>
 * <li>Training result: image ID, object ID, model ID, matched object ID,
 *     matched model ID, scale, orientation, column and row translation;
 *     &minus;1 where the call produced no value (no image stored, no
 *     model).</li>
 * </ul>
 * A stored-image query for an ID that no stored image carries, and
 * {@link #modelGetKeypoints(int)} for an image that belongs to no model,
 * return the one-element array &minus;1.
 */
public class SiftInterface {
    /** System property naming the library file to load instead of searching java.library.path. */
    public static final String LIBRARY_PROPERTY = "sifttavorin.library";

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("sifttavorin");
        }
    }

    /** Discards the service and everything it holds; the next call starts a fresh one. */
    public static native void cleanup();

    /** Replaces the state with a database file's; a file that does not read keeps the state. */
    public static native void loadFromFile(String fileName);

    /** Writes the state (the stored images too when saveImages) to a database file. */
    public static native void saveToFile(String fileName, boolean saveImages);

    public static native double[] trainImageGetSIFTImage(int imageID);

    /** The image of the latest recognition call. */
    public static native double[] testImageGetSIFTImage();

    public static native double[] trainImageGetImageKeypoints(int imageID);

    public static native double[] testImageGetImageKeypoints();

    /** The keypoints of every image merged into the model of the image's first keypoint. */
    public static native double[] modelGetKeypoints(int imageID);

    public static native double[] trainImageGetGaussianSpace(int imageID);

    public static native double[] testImageGetGaussianSpace();

    /** The object's name, or "" when there is no such object. */
    public static native String getObjectName(int objectID);

    public static native String getModelName(int objectID, int modelID);

    /** False for a missing object or a name some object already carries (itself included). */
    public static native boolean changeObjectName(int objectID, String name);

    /** False for a missing object or model, or a name another model of the object carries. */
    public static native boolean changeModelName(int objectID, int modelID, String name);

    /** The best match of the object's models in a PGM file. */
    public static native double[] findObject(String fileName, int objectID);

    /** The best match of any object in a PGM file (only the best is reported). */
    public static native double[] findAllObjects(String fileName);

    /** Learns a PGM file as a new object. */
    public static native double[] trainAddNewObject(String fileName);

    /** Learns a PGM file as a new model (view) of an object. */
    public static native double[] trainAddNewModel(String fileName, int objectID);

    /** Merges a PGM file into the object's best-fitting model, or adds it as a new model. */
    public static native double[] trainAddToObject(String fileName, int objectID);

    public static native double[] trainremoveObject(String fileName, int objectID);

    public static native double[] trainremoveModel(String fileName, int objectID, int modelID);

    /** Takes a training image's contribution out of the object's best-matching model. */
    public static native void deleteimage(String fileName, int objectID);
}
