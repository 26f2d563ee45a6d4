TargetVersion 3.3.0.5
ComponentVersionLessThan Nope.{Platform} 3.0.2.8
ProductCode LoF
ProductCode LoFXX
