// Reads an enrolment link from a QR code through the camera: the browser's
// own BarcodeDetector where it has one, jsQR otherwise.

export interface Scanner {
  stop(): void;
}

interface Detector {
  detect(source: CanvasImageSource): Promise<Array<{ rawValue: string }>>;
}

async function nativeDetector(): Promise<Detector | null> {
  const Native = (globalThis as { BarcodeDetector?: any }).BarcodeDetector;
  if (!Native) return null;
  try {
    const formats: string[] = await Native.getSupportedFormats();
    return formats.includes("qr_code") ? new Native({ formats: ["qr_code"] }) : null;
  } catch {
    return null;
  }
}

// |failed| hears of a frame that could not be read: the camera is released
// and the holder told, never left looking at a scanner that stopped.
export async function startScanner(
  video: HTMLVideoElement,
  found: (text: string) => void,
  failed: (error: unknown) => void,
): Promise<Scanner> {
  const stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: "environment" }, audio: false });
  video.srcObject = stream;
  await video.play();
  const detector = await nativeDetector();
  const jsQR = detector ? null : (await import("jsqr")).default;
  const canvas = document.createElement("canvas");
  const context = canvas.getContext("2d", { willReadFrequently: true })!;
  let running = true;

  const stop = () => {
    running = false;
    for (const track of stream.getTracks()) track.stop();
    video.srcObject = null;
  };

  const look = async () => {
    if (!running) return;
    let text: string | null = null;
    if (video.readyState >= video.HAVE_CURRENT_DATA && video.videoWidth > 0) {
      if (detector) {
        const codes = await detector.detect(video).catch(() => []);
        text = codes.find((c) => c.rawValue.includes("#enrol="))?.rawValue ?? null;
      } else if (jsQR) {
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        context.drawImage(video, 0, 0);
        const image = context.getImageData(0, 0, canvas.width, canvas.height);
        const code = jsQR(image.data, image.width, image.height, { inversionAttempts: "dontInvert" });
        text = code && code.data.includes("#enrol=") ? code.data : null;
      }
    }
    if (text && running) {
      stop();
      found(text);
      return;
    }
    requestAnimationFrame(() => look().catch(fail));
  };
  const fail = (error: unknown) => {
    stop();
    failed(error);
  };
  look().catch(fail);
  return { stop };
}
