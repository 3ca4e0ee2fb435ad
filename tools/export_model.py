#!/usr/bin/env python3
"""Produce assets/mobilenet_v3_small.onnx from the published MobileNetV3-Small
ImageNet weights (torchvision). Run on a machine with torch and torchvision:

    python3 tools/export_model.py mobilenet_v3_small.onnx

The graph is the network's feature layers followed by global average pooling
(no classifier): input "input" 1x3x224x224 float32 (ImageNet-normalized RGB),
output "output" 1x576x1x1.
"""
import sys

import torch
import torchvision


class Features(torch.nn.Module):
    def __init__(self):
        super().__init__()
        net = torchvision.models.mobilenet_v3_small(
            weights=torchvision.models.MobileNet_V3_Small_Weights.IMAGENET1K_V1)
        self.features = net.features
        self.pool = net.avgpool

    def forward(self, x):
        return self.pool(self.features(x))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "mobilenet_v3_small.onnx"
    model = Features().eval()
    dummy = torch.zeros(1, 3, 224, 224)
    torch.onnx.export(model, dummy, out, input_names=["input"], output_names=["output"],
                      opset_version=17, do_constant_folding=True)
    print("wrote", out)


if __name__ == "__main__":
    main()
