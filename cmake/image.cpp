// Identifies a deliverable image; the image's code comes from the libraries it links.
extern "C" const char* VkImageName() { return VK_IMAGE_NAME; }
