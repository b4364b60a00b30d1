"""Layers for models: ``TrellisLinear``, a trellis-quantized linear layer;
``TrellisMoE``, a trellis-quantized mixture-of-experts block, and
``topk_routing``, the routing that feeds it; ``quantize_model``, which
replaces a model's float linear layers by quantized ones."""

from .convert import quantize_model
from .layers import TrellisLinear, TrellisMoE, topk_routing

__all__ = ["TrellisLinear", "TrellisMoE", "topk_routing", "quantize_model"]
