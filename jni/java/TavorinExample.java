import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.geom.Ellipse2D;
import java.awt.geom.Line2D;
import java.awt.geom.Path2D;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.util.Locale;
import javax.imageio.ImageIO;

/**
 * Trains the five sample objects, recognises them in the sample scene and
 * writes the scene as a PNG with each recognised object's matched keypoints
 * and its model outline mapped into the scene. Uses nothing but the native
 * methods of {@link SiftInterface}.
 *
 * <pre>
 * java -Dsifttavorin.library=/path/to/libsifttavorin.so \
 *      -cp sifttavorin.jar:tavorin-example.jar TavorinExample samples/ scene-recognised.png
 * </pre>
 */
public class TavorinExample {
    static final String[] OBJECTS = {"coffee", "cat", "astronaut", "rocket", "camera"};
    static final Color[] COLOURS = {
        new Color(255, 80, 40), new Color(40, 200, 255), new Color(255, 220, 0),
        new Color(120, 255, 80), new Color(255, 80, 255)
    };

    // Keypoint record offsets (see SiftInterface).
    static final int IMAGE_Y = 5, IMAGE_X = 6, IMAGE_ORIENTATION = 7, IMAGE_SCALE = 8;
    static final int MATCHED_KEYPOINT = 12, MATCHED_BY_COUNT = 13, FIXED_VALUES = 142;

    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: TavorinExample <samples directory> <output.png>");
            System.exit(2);
        }
        int found = run(new File(args[0]), new File(args[1]));
        System.out.println(found + " object(s) recognised; wrote " + args[1]);
    }

    /** Runs the example; returns the number of objects recognised in the scene. */
    public static int run(File samples, File output) throws IOException {
        int[] objectIDs = new int[OBJECTS.length];
        int[][] modelSizes = new int[OBJECTS.length][];
        for (int i = 0; i < OBJECTS.length; ++i) {
            String file = new File(samples, OBJECTS[i] + ".pgm").getPath();
            double[] trained = SiftInterface.trainAddNewObject(file);
            if (trained[0] < 0 || trained[1] < 0) throw new IOException("could not train " + file);
            objectIDs[i] = (int) trained[1];
            SiftInterface.changeObjectName(objectIDs[i], OBJECTS[i]);
            double[] image = SiftInterface.trainImageGetSIFTImage((int) trained[0]);
            modelSizes[i] = new int[] {(int) image[0], (int) image[1]};
            System.out.println("trained " + SiftInterface.getObjectName(objectIDs[i]) + " as object "
                    + objectIDs[i] + " (" + countKeypoints(SiftInterface.trainImageGetImageKeypoints(
                            (int) trained[0])) + " keypoints)");
        }

        String scene = new File(samples, "scene.pgm").getPath();
        double[] best = SiftInterface.findAllObjects(scene);
        System.out.println("best match in the scene: "
                + (best[2] < 0 ? "none" : SiftInterface.getObjectName((int) best[2])));

        BufferedImage picture = null;
        Graphics2D g = null;
        int found = 0;
        // findAllObjects reports only the best match, so ask for each object in turn.
        for (int i = 0; i < OBJECTS.length; ++i) {
            double[] match = SiftInterface.findObject(scene, objectIDs[i]);
            if (picture == null) {
                picture = toPicture(SiftInterface.testImageGetSIFTImage());
                g = picture.createGraphics();
                g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
            }
            if (match[2] < 0) continue;
            ++found;
            System.out.println(String.format(Locale.ROOT,
                    "%-9s model %d: scale %.3f, orientation %.3f, translation (%.1f, %.1f)",
                    OBJECTS[i], (int) match[3], match[4], match[5], match[6], match[7]));
            g.setColor(COLOURS[i % COLOURS.length]);
            g.setStroke(new BasicStroke(1.2f));
            drawMatchedKeypoints(g, SiftInterface.testImageGetImageKeypoints());
            g.setStroke(new BasicStroke(2.5f));
            drawOutline(g, match, modelSizes[i][0], modelSizes[i][1]);
        }
        if (picture == null) throw new IOException("no scene image");
        g.dispose();
        if (!ImageIO.write(picture, "png", output)) throw new IOException("no PNG writer");
        return found;
    }

    static int countKeypoints(double[] keypoints) {
        return keypoints.length > 0 ? (int) keypoints[0] : 0;
    }

    static BufferedImage toPicture(double[] image) throws IOException {
        if (image.length < 2) throw new IOException("no image");
        int width = (int) image[0], height = (int) image[1];
        if (width <= 0 || height <= 0 || image.length != 2 + width * height) throw new IOException("no image");
        BufferedImage picture = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int grey = (int) image[2 + y * width + x];
                picture.setRGB(x, y, (grey << 16) | (grey << 8) | grey);
            }
        }
        return picture;
    }

    /** The test keypoints that recognition paired with the stored model: a circle of their scale and a tick for their orientation. */
    static void drawMatchedKeypoints(Graphics2D g, double[] keypoints) {
        int offset = 1;
        for (int k = 0; k < countKeypoints(keypoints); ++k) {
            int m = (int) keypoints[offset + MATCHED_BY_COUNT];
            if (keypoints[offset + MATCHED_KEYPOINT] >= 0) {
                double x = keypoints[offset + IMAGE_X], y = keypoints[offset + IMAGE_Y];
                double r = Math.max(2.0, 2.0 * keypoints[offset + IMAGE_SCALE]);
                double o = keypoints[offset + IMAGE_ORIENTATION];
                g.draw(new Ellipse2D.Double(x - r, y - r, 2 * r, 2 * r));
                g.draw(new Line2D.Double(x, y, x + r * Math.cos(o), y + r * Math.sin(o)));
            }
            offset += FIXED_VALUES + m;
        }
    }

    /** The model image's rectangle mapped through the match's similarity into the scene. */
    static void drawOutline(Graphics2D g, double[] match, int width, int height) {
        double s = match[4], o = match[5], tx = match[6], ty = match[7];
        double a = s * Math.cos(o), b = s * Math.sin(o);
        double[][] corners = {{0, 0}, {width - 1, 0}, {width - 1, height - 1}, {0, height - 1}};
        Path2D.Double outline = new Path2D.Double();
        for (int c = 0; c < corners.length; ++c) {
            double x = a * corners[c][0] - b * corners[c][1] + tx;
            double y = b * corners[c][0] + a * corners[c][1] + ty;
            if (c == 0) outline.moveTo(x, y); else outline.lineTo(x, y);
        }
        outline.closePath();
        g.draw(outline);
    }
}
