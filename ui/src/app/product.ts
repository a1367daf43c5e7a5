// What the page says about the product itself: where it is published and under which licence.
export const REPOSITORY_URL = "https://github.com/vexa-app/vexa";
export const LATEST_RELEASE_URL = `${REPOSITORY_URL}/releases/latest`;
export const CODE_HOST_NAME = "GitHub";
export const LICENSE_NAME = "MIT License";
