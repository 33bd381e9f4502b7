#version 440
layout(location = 0) in vec2 texCoord;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    mat4 colorMatrix;
    float qt_Opacity;
    int mode;
};
layout(binding = 1) uniform sampler2D planeY;
layout(binding = 2) uniform sampler2D planeU;
layout(binding = 3) uniform sampler2D planeV;
void main() {
    vec3 rgb;
    if (mode == 0) {
        vec4 yuv = vec4(texture(planeY, texCoord).r, texture(planeU, texCoord).r, texture(planeV, texCoord).r, 1.0);
        rgb = (colorMatrix * yuv).rgb;
    } else {
        // BGRA bytes uploaded as RGBA.
        rgb = texture(planeY, texCoord).bgr;
    }
    fragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0) * qt_Opacity;
}
